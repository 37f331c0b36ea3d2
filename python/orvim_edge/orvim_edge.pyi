# Type stubs of the native module `orvim_edge`.
from collections.abc import Awaitable, Callable, Sequence
from types import TracebackType
from typing import Any, Final, NoReturn, final

import orvim_persist

__version__: Final[str]
SUPPORTED_SCHEMA_VERSIONS: Final[list[str]]

CODEC_AV1_SVC: Final[int]
CODEC_JPEG_XS: Final[int]
CODEC_MDC: Final[int]
CODEC_OPAQUE: Final[int]
MLS_CIPHERSUITE_XWING_ID: Final[int]

def seal_av_chunk(
    plaintext: bytes,
    transit_key: bytes,
    link_id: bytes,
    link_seq: int,
    epoch_dek: bytes,
    stream_id: bytes,
    epoch: int,
    chunk_seq: int,
) -> bytes: ...
def open_av_chunk(
    sealed_bytes: bytes,
    transit_key: bytes,
    link_id: bytes,
    link_seq: int,
    epoch_dek: bytes,
) -> bytes: ...
def seal_av_inner(
    plaintext: bytes,
    epoch_dek: bytes,
    stream_id: bytes,
    epoch: int,
    chunk_seq: int,
) -> bytes: ...
def seal_av_outer(
    inner_ciphertext: bytes,
    transit_key: bytes,
    link_id: bytes,
    link_seq: int,
    stream_id: bytes,
    epoch: int,
    chunk_seq: int,
) -> bytes: ...
def federation_session_initiate(
    peer_x25519_pub: bytes, peer_mlkem768_pub: bytes | None, algorithm: str
) -> tuple[bytes, bytes, str]: ...
def federation_session_respond(
    own_x25519_priv: bytes,
    own_mlkem768_priv: bytes | None,
    own_mlkem768_pub: bytes | None,
    handshake_msg_json: bytes,
) -> bytes: ...
def rns_destination_hash(app_name: str, aspects: list[str], x25519_pub: bytes, ed25519_pub: bytes) -> bytes: ...
def plan_layered_by_policy(
    participants_with_policy: list[tuple[str, tuple[int, int, int]]], chunk_layer: tuple[int, int, int]
) -> list[str]: ...
@final
class StoreAndForward:
    def __new__(
        cls,
        max_queued_per_destination: int | None = None,
        max_total_bytes: int | None = None,
        ttl_seconds: int | None = None,
    ) -> StoreAndForward: ...
    def queue(self, dest: str, envelope_bytes: bytes) -> None: ...
    def drain(self, dest: str, limit: int) -> list[bytes]: ...
    def pending_count(self, dest: str) -> int: ...
@final
class AvSession:
    @staticmethod
    def create(
        stream_id: bytes, own_key_id: str, initial_members: list[tuple[str, bytes, bytes | None]]
    ) -> tuple[AvSession, bytes]: ...
    @staticmethod
    def process_welcome(
        welcome_bytes: bytes,
        own_x25519_priv: bytes,
        own_mlkem768_priv: bytes | None,
        own_mlkem768_pub: bytes | None,
    ) -> NoReturn: ...
    def epoch(self) -> int: ...
    def stream_id(self) -> bytes: ...
    def roster_size(self) -> int: ...
    def advance_epoch_join(self, new_member: tuple[str, bytes, bytes | None]) -> tuple[int, bytes, bytes, bytes]: ...
    def advance_epoch_leave(self, member_key_id: str) -> tuple[int, bytes, bytes]: ...
    def process_commit(self, commit_bytes: bytes) -> bytes: ...

@final
class RelayNode:
    @staticmethod
    def with_synthetic_node(address_hash_bytes: bytes) -> RelayNode: ...
    def subscribe(
        self, stream_id: bytes, subscriber_key_id: str, transit_key: bytes, layer_policy: tuple[int, int, int]
    ) -> None: ...
    def unsubscribe(self, stream_id: bytes, subscriber_key_id: str) -> None: ...
    def set_policy(self, stream_id: bytes, subscriber_key_id: str, new_policy: tuple[int, int, int]) -> None: ...
    def forward(
        self,
        stream_id: bytes,
        inner_ciphertext: bytes,
        codec_id: int,
        layer: tuple[int, int, int],
        epoch_u64: int,
        chunk_seq_u64: int,
    ) -> list[tuple[str, bytes]]: ...

# --- The Edge object: start-up, sending, inline-text handlers, close --------

@final
class DurableHandle:
    @property
    def queue_id(self) -> str: ...
    def body_sha256(self) -> str: ...
    def is_acknowledged(self) -> bool: ...
    def await_ack(self, timeout_ms: int) -> bool: ...

@final
class SubscriptionHandle:
    @property
    def id(self) -> int: ...
    def unsubscribe(self) -> None: ...
    def __enter__(self) -> SubscriptionHandle: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_value: BaseException | None,
        _traceback: TracebackType | None,
    ) -> bool: ...

@final
class Edge:
    @staticmethod
    def crate_version() -> str: ...
    def close(self) -> None: ...
    def __enter__(self) -> Edge: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> None: ...
    def engine(self) -> Any: ...
    def send_inline_text(self, recipient_key_id: str, text: str) -> str: ...
    def send_durable_inline_text(self, recipient_key_id: str, text: str) -> DurableHandle: ...
    def resolve_default_scope(
        self, active_community_id: str | None = None, in_family_context: bool = False
    ) -> dict[str, str]: ...
    def send_inline_text_with_outcome(
        self,
        recipient_key_id: str,
        text: str,
        active_community_id: str | None = None,
        in_family_context: bool = False,
    ) -> dict[str, Any]: ...
    def register_inline_text_handler(self, callback: Callable[[str, str], object]) -> SubscriptionHandle:
        """Call callback(sender_key_id, text) for every verified inbound inline text.

        Keep the returned handle for as long as the handler should run: the
        handler is unregistered when the handle is collected, and senders'
        messages then find no handler::

            handle = edge.register_inline_text_handler(on_text)  # keep it
        """
        ...
    def inline_text_subscriber_count(self) -> int: ...
    # --- observing, fetching and identity (pyedge-b) ---
    def transport_identity_pubkeys(self) -> dict[str, str] | None: ...
    def reticulum_dest_hash_hex(self) -> str | None: ...
    def signer_key_id(self) -> str: ...
    def resolve_peer_kex_pubkeys(self, occurrence_key_id: str) -> dict[str, str] | None: ...
    def list_transport_destinations_for(self, occurrence_key_id: str) -> list[dict[str, str | None]]: ...
    def peer_reachability(self, key_id: str) -> dict[str, dict[str, float | int]]: ...
    def fetch_content(self, peer_key_id: str, sha256: str, timeout_ms: int = 30000) -> dict[str, Any]: ...
    def fetch_blob_swarm(
        self,
        blob_sha256_hex: str,
        manifest_chunks: Sequence[tuple[str, int]],
        total_size: int,
        holders: Sequence[str],
        timeout_ms: int = 30000,
    ) -> bytes: ...
    def subscribe_feed(self) -> VerifiedFeedSubscription: ...
    def peer_sas(self, peer_key_id: str, words: int = ...) -> list[str]:
        """`words` defaults to 5."""
    def peer_sas_digits(self, peer_key_id: str, digits: int = ...) -> str:
        """`digits` defaults to 6."""
    def subscribe_announces(self) -> NetworkEventSubscription: ...
    def subscribe_link_events(self) -> NetworkEventSubscription: ...
    def subscribe_interface_events(self) -> NetworkEventSubscription: ...
    def subscribe_path_events(self) -> NetworkEventSubscription: ...
    def subscribe_resource_events(self) -> NetworkEventSubscription: ...
    def subscribe_all(self) -> NetworkEventSubscription: ...
    def metrics_snapshot(self) -> dict[str, dict[str, int | float]]: ...
    def start_replication(
        self, peers: Sequence[tuple[str, str]], cadence_seconds: int | None = None
    ) -> ReplicationHandle: ...

# --- The observing companions of Edge (pyedge-b) -----------------------------

@final
class VerifiedFeedSubscription:
    def __aiter__(self) -> VerifiedFeedSubscription: ...
    def __anext__(self) -> Awaitable[dict[str, str | int]]: ...

@final
class NetworkEventSubscription:
    def __aiter__(self) -> NetworkEventSubscription: ...
    def __anext__(self) -> Awaitable[dict[str, Any]]: ...

@final
class ReplicationHandle:
    def stop(self) -> None: ...
    def registered_count(self) -> int: ...
    def register_peer(self, peer_key_id: str, kind: str) -> None: ...
    def register_initiator_peer(self, peer_key_id: str, kind: str) -> None: ...
    def remove_peer(self, peer_key_id: str, kind: str) -> None: ...
    def set_peers(self, desired: Sequence[tuple[str, str]]) -> None: ...

# None stands for a left-out argument everywhere after identity_path.
def init_edge_runtime(
    engine: orvim_persist.Engine,
    identity_path: str,
    listen_addr: str | None = "0.0.0.0:4242",
    # Not Sequence[str]: a plain str is one too, and is refused at run time.
    bootstrap_peers: list[str] | tuple[str, ...] | None = ...,
    announce_interval_seconds: int | None = 300,
    local_epoch: int | None = 0,
    hybrid_policy: str | None = "strict",
    soft_freshness_window_seconds: int | None = 60,
    agent_mode: str | None = "proxy",
    canonical_bootstrap_peers: Sequence[Any] | None = None,
    https_listen_addr: str | None = None,
    https_tls_cert_path: str | None = None,
    https_tls_key_path: str | None = None,
    https_mtls_required: bool | None = False,
    https_bearer_secret: bytes | None = None,
    https_dev_self_signed: bool | None = False,
    disable_reticulum: bool | None = False,
    disk_budget_bytes: int | None = None,
    trust_recursion_depth: int | None = None,
    local_instance_name: str | None = None,
    local_instance_role: str | None = "auto",
    agent_occurrence_key_id: str | None = None,
    transport_identity_keyring_dir: str | None = None,
    enable_transport: bool | None = False,
    replay_window_seconds: int | None = 300,
    durable_retry_seconds: int | None = 5,
    durable_retry_max_seconds: int | None = 10800,
    durable_resend_seconds: int | None = 10,
    durable_delivery_workers: int | None = 4,
    https_allow_unauthenticated: bool | None = False,
) -> Edge: ...
