# Type stubs of the native module `orvim_edge`.
from typing import Final, NoReturn, final

__version__: Final[str]
SUPPORTED_SCHEMA_VERSIONS: Final[list[str]]

CODEC_AV1_SVC: Final[int]
CODEC_JPEG_XS: Final[int]
CODEC_MDC: Final[int]
CODEC_OPAQUE: Final[int]
MLS_CIPHERSUITE_XWING_ID: Final[int]

class FaultException(BaseException):
    """Raised when native code called from Python faults; not an Exception."""

def seal_av_chunk(
    plaintext: bytes,
    transit_key: bytes,
    link_id: bytes,
    link_seq: int,
    epoch_dek: bytes,
    stream_id: bytes,
    epoch: int,
    chunk_seq: int,
    sender_id: bytes,
) -> bytes: ...
def open_av_chunk(
    sealed_bytes: bytes,
    transit_key: bytes,
    link_id: bytes,
    link_seq: int,
    epoch_dek: bytes,
    sender_id: bytes,
) -> bytes: ...
def seal_av_inner(
    plaintext: bytes,
    epoch_dek: bytes,
    stream_id: bytes,
    epoch: int,
    chunk_seq: int,
    sender_id: bytes,
    codec_id: int | None = None,
    layer: tuple[int, int, int] | None = None,
) -> bytes: ...
def seal_av_outer(
    inner_ciphertext: bytes,
    transit_key: bytes,
    link_id: bytes,
    link_seq: int,
    stream_id: bytes,
    epoch: int,
    chunk_seq: int,
    codec_id: int | None = None,
    layer: tuple[int, int, int] | None = None,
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
    def __init__(
        self,
        max_queued_per_destination: int | None = None,
        max_total_bytes: int | None = None,
        ttl_seconds: int | None = None,
    ) -> None: ...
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
