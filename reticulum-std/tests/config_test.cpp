// Configuration files: the INI reader's keys, values and skips, the TOML
// reader's error texts, and how a file's form is chosen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "reticulum-std/driver/node.hpp"
#include "reticulum-std/ini_config/config.hpp"

namespace orvim::reticulum::std_ {
namespace {

TEST(IniConfig, KeysValuesAndSkips) {
  std::vector<std::string> infos;
  log::set_sink([&](const log::Event& e) {
    if (e.target == "reticulum_std::ini_config") infos.emplace_back(e.message);
  }, log::Level::Info);
  Config c = parse_ini_config(
      "enable_transport = False\n"  // before any section: ignored
      "[logging]\nloglevel = 7\n"
      "[reticulum]\r\n"
      "  enable_transport = TRUE\n"
      "share_instance = yes # comment\n"
      "respond_to_probes = On\n"
      "flush_interval = 10m\n"
      "shared_instance_type = TCP\n"
      "shared_instance_socket = /tmp/x\n"
      "instance_name = a=b\n"
      "[interfaces]\n"
      "  [[Radio]]\n"
      "    type = RNodeInterface\n"
      "    txpower = -5\n"
      "    spreadingfactor = 9\n"
      "    ifac_size = 64\n"
      "    listen_port = 70000\n"
      "    target_port = +4242\n"
      "    airtime_limit_short = 2e1\n"
      "    network_name = net\n"
      "    bitrate = fast\n"
      "  [[Dup]]\n    type = UDPInterface\n    listen_port = 1\n"
      "  [[Dup]]\n    type = TCPClientInterface\n"
      "  [[Odd]]\n    type = PipeInterface\n"
      "  [[Bare]]\n    port = /dev/x\n"
      "[[x]\n");
  log::clear_sink();
  EXPECT_FALSE(c.reticulum.enable_transport);  // TRUE is not a true word
  EXPECT_FALSE(c.reticulum.shared_instance);   // the comment is part of the value
  EXPECT_TRUE(c.reticulum.respond_to_probes);
  EXPECT_EQ(c.reticulum.flush_interval_secs, 3600u);
  EXPECT_EQ(c.reticulum.shared_instance_type, "tcp");
  EXPECT_FALSE(c.reticulum.shared_instance_socket);
  EXPECT_EQ(c.reticulum.instance_name, "a=b");
  ASSERT_EQ(c.interfaces.size(), 2u);
  const auto& r = c.interfaces.at("Radio");
  EXPECT_EQ(r.tx_power, -5);
  EXPECT_EQ(r.spreading_factor, 9);
  EXPECT_EQ(r.ifac_size, 8u);  // bits in INI
  EXPECT_FALSE(r.listen_port);
  EXPECT_EQ(r.target_port, 4242);
  EXPECT_EQ(r.airtime_limit_short, 20.0);
  EXPECT_EQ(r.networkname, "net");
  EXPECT_EQ(r.bitrate, 62500u);
  const auto& d = c.interfaces.at("Dup");
  EXPECT_EQ(d.type, "TCPClientInterface");
  EXPECT_FALSE(d.listen_port);  // the earlier subsection is discarded whole
  EXPECT_EQ(infos, (std::vector<std::string>{"Skipping unsupported interface type '' for 'Bare'",
                                             "Skipping unsupported interface type 'PipeInterface' for 'Odd'"}));
}

TEST(TomlConfig, ReadsRecordsAndReportsExactErrors) {
  auto ok = parse_toml_config(
      "[reticulum]\nenable_transport = false\nflush_interval_secs = 60\n"
      "[interfaces.auto]\ntype = \"AutoInterface\"\n"
      "[interfaces.radio]\ntype = \"RNodeInterface\"\nairtime_limit_short = 10\nifac_size = 64\ntx_power = -1\nunknown = [1, 2]\n[interfaces.radio.nested]\nx = 1\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->reticulum.enable_transport);
  EXPECT_EQ(ok->reticulum.flush_interval_secs, 60u);
  const auto& a = ok->interfaces.at("auto");
  EXPECT_TRUE(a.enabled && a.outgoing);
  EXPECT_EQ(a.bitrate, 62500u);
  EXPECT_EQ(ok->interfaces.at("radio").airtime_limit_short, 10.0);
  EXPECT_EQ(ok->interfaces.at("radio").ifac_size, 64u);  // bytes in TOML
  EXPECT_EQ(ok->interfaces.at("radio").tx_power, -1);
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[interfaces.a]\nenabled = true\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [interfaces.a]\n  | ^^^^^^^^^^^^^^\nmissing field `type`\n"},
      {"[interfaces.a]\ntype = \"UDPInterface\"\nlisten_port = 70000\n",
       "TOML parse error at line 3, column 15\n  |\n3 | listen_port = 70000\n  |               ^^^^^\n"
       "invalid value: integer `70000`, expected u16\n"},
      {"[interfaces.a]\ntype = \"UDPInterface\"\nlisten_port = \"42\"\n",
       "TOML parse error at line 3, column 15\n  |\n3 | listen_port = \"42\"\n  |               ^^^^\n"
       "invalid type: string \"42\", expected u16\n"},
      {"[interfaces.a]\ntype = \"X\"\nenabled = \"yes\"\n",
       "TOML parse error at line 3, column 11\n  |\n3 | enabled = \"yes\"\n  |           ^^^^^\n"
       "invalid type: string \"yes\", expected a boolean\n"},
      {"[interfaces.a]\ntype = \"X\"\nbuffer_size = 5.0\n",
       "TOML parse error at line 3, column 15\n  |\n3 | buffer_size = 5.0\n  |               ^^^\n"
       "invalid type: floating point `5.0`, expected usize\n"},
  };
  for (const auto& c : cases) {
    auto r = parse_toml_config(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // Non-ASCII text is fine wherever TOML allows it; a bare key stays ASCII.
  auto uni = parse_toml_config("# \xe2\x82\xac\n[interfaces.\"\xe2\x82\xac\"]\ntype = \"\\u00c4\"\n");
  ASSERT_TRUE(uni) << uni.error();
  EXPECT_EQ(uni->interfaces.begin()->second.type, "\xc3\x84");
  auto risky = parse_toml_config("[reticulum]\n\xc3\x84 = 1\n");
  ASSERT_FALSE(risky);
  EXPECT_EQ(risky.error(), "TOML parse error at line 2, column 1\n  |\n2 | \xc3\x84 = 1\n  | ^\nexpected a key\n");
  auto dup = parse_toml_config("[reticulum]\nshared_instance = true\nshared_instance = false\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(),
            "TOML parse error at line 3, column 1\n  |\n3 | shared_instance = false\n  | ^^^^^^^^^^^^^^^\n"
            "duplicate key `shared_instance` in table `reticulum`\n");
}

TEST(ConfigFile, FormChosenByExtensionAndBrackets) {
  char tmpl[] = "/tmp/rns-cfg-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto write = [&](const char* name, const char* text) {
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  auto bad_toml = load_config_file(write("c.toml", "[reticulum\n"));
  ASSERT_FALSE(bad_toml);
  EXPECT_EQ(bad_toml.error().message.rfind("Failed to parse TOML config: ", 0), 0u) << bad_toml.error().message;
  // TOML arrays of tables contain "[[": read as INI, so nothing survives.
  auto arr = load_config_file(write("a", "[[interfaces]]\ntype = \"UDPInterface\"\n[reticulum]\nenable_transport = false\n"));
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->reticulum.enable_transport);  // "false" is not a true word either way
  auto plain = load_config_file(write("config", "[reticulum]\nenable_transport = false\n"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->reticulum.enable_transport);
  auto ini = load_config_file(write("config2", "[reticulum]\nshare_instance = Yes\n"));
  ASSERT_TRUE(ini);  // not TOML (bare Yes), so INI
  EXPECT_TRUE(ini->reticulum.shared_instance);
  auto missing = load_config_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("Failed to read config: ", 0), 0u);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(DriverStart, RefusesIncompleteEntriesWithTheirTexts) {
  struct Case {
    InterfaceConfig cfg;
    const char* error;
  } cases[3];
  cases[0].cfg.type = "TCPClientInterface";
  cases[0].error = "TCPClientInterface requires target_host";
  cases[1].cfg.type = "TCPClientInterface";
  cases[1].cfg.target_host = "127.0.0.1";
  cases[1].error = "TCPClientInterface requires target_port";
  cases[2].cfg.type = "TCPServerInterface";
  cases[2].error = "TCPServerInterface requires listen_port";
  for (const auto& c : cases) {
    char tmpl[] = "/tmp/rns-drv-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    ReticulumNodeBuilder b;
    b.storage_path = dir;
    b.config = Config{};
    b.interfaces = {c.cfg};
    auto n = b.build();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message, c.error);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace orvim::reticulum::std_
