// Configuration files: the INI reader's keys, values and skips, the TOML
// reader's error texts, and how a file's form is chosen.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "base/log.hpp"
#include "reticulum-std/driver/node.hpp"
#include "reticulum-std/ini_config/config.hpp"
#include "reticulum-std/ini_config/toml_reader.hpp"
#include "reticulum-std/tests/started_node.hpp"

namespace orvim::reticulum::std_ {
namespace {

// One document exercises many rules at once, so a new line in it can disturb checks further down.
// Wrong values do not fail the parse here: the reader returns a plain Config, not a Result, and a
// value it cannot use leaves the field at its default or unset.
TEST(IniConfig, KeysValuesAndSkips) {
  std::vector<std::string> infos;
  // The sink writes into `infos` by reference, so it has to be removed again before this test
  // returns. The target filter keeps messages of other modules out of the exact comparison at the
  // end.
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
      "\xe3\x80\x80remote_management_enabled\xc2\xa0=\xe2\x80\x83yes\xc2\x85\n"  // Unicode white space trimmed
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
  // Cleared right after the parse, since the messages of interest have all been emitted by then.
  log::clear_sink();
  EXPECT_FALSE(c.reticulum.enable_transport);  // TRUE is not a true word
  EXPECT_FALSE(c.reticulum.shared_instance);   // the comment is part of the value
  EXPECT_TRUE(c.reticulum.respond_to_probes);
  // "10m" is not a plain number, so the default of one hour stands; no unit suffix is understood.
  EXPECT_EQ(c.reticulum.flush_interval_secs, 3600u);
  // The type is folded to lower case, while `instance_name` below keeps its text.
  EXPECT_EQ(c.reticulum.shared_instance_type, "tcp");
  // INI input does not set this field even though the key is present; the TOML reader does keep
  // it.
  EXPECT_FALSE(c.reticulum.shared_instance_socket);
  // The line is split at its first `=`, and later ones belong to the value.
  EXPECT_EQ(c.reticulum.instance_name, "a=b");
  // The key is preceded by U+3000 and followed by U+00A0; the value sits between U+2003 and
  // U+0085. Trimming ASCII blanks alone would leave the key unrecognised and the value different
  // from "yes".
  EXPECT_TRUE(c.reticulum.remote_management_enabled);
  // Radio and Dup remain. Odd has an unsupported type, Bare has none, and the unbalanced `[[x]`
  // line adds no entry.
  ASSERT_EQ(c.interfaces.size(), 2u);
  const auto& r = c.interfaces.at("Radio");
  EXPECT_EQ(r.tx_power, -5);
  EXPECT_EQ(r.spreading_factor, 9);
  // 64 bits / 8 = 8 bytes. The TOML test below gives the same number 64 and expects 64.
  EXPECT_EQ(r.ifac_size, 8u);  // bits in INI
  // 70000 is above 65535, the largest port, so the field stays unset instead of being wrapped to
  // 4464.
  EXPECT_FALSE(r.listen_port);
  // A leading plus sign is accepted.
  EXPECT_EQ(r.target_port, 4242);
  EXPECT_EQ(r.airtime_limit_short, 20.0);
  // The INI key is `network_name`, but the field is `networkname`, which is also the spelling the
  // TOML documents use.
  EXPECT_EQ(r.networkname, "net");
  // An unreadable bitrate gives the same 62500 that the TOML test sees for an entry without one.
  EXPECT_EQ(r.bitrate, 62500u);
  const auto& d = c.interfaces.at("Dup");
  EXPECT_EQ(d.type, "TCPClientInterface");
  EXPECT_FALSE(d.listen_port);  // the earlier subsection is discarded whole
  // Bare comes before Odd although the document has them the other way round: the messages follow
  // name order, not file order. The missing type is shown as an empty string, and the replaced Dup
  // subsection causes no message.
  EXPECT_EQ(infos, (std::vector<std::string>{"Skipping unsupported interface type '' for 'Bare'",
                                             "Skipping unsupported interface type 'PipeInterface' for 'Odd'"}));
}

// The first document shows what is tolerated, the table of cases what is refused. Here a wrong
// type is an error with a position, unlike in the INI reader, so both the message and the marked
// span are part of the contract.
TEST(TomlConfig, ReadsRecordsAndReportsExactErrors) {
  // The unknown key and the nested table in the radio entry must not fail the parse; an entry may
  // carry more than the record knows.
  auto ok = parse_toml_config(
      "[reticulum]\nenable_transport = false\nflush_interval_secs = 60\n"
      "[interfaces.auto]\ntype = \"AutoInterface\"\n"
      "[interfaces.radio]\ntype = \"RNodeInterface\"\nairtime_limit_short = 10\nifac_size = 64\ntx_power = -1\nunknown = [1, 2]\n[interfaces.radio.nested]\nx = 1\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->reticulum.enable_transport);
  EXPECT_EQ(ok->reticulum.flush_interval_secs, 60u);
  const auto& a = ok->interfaces.at("auto");
  // The entry gives a type and nothing else, so both flags must default to true.
  EXPECT_TRUE(a.enabled && a.outgoing);
  EXPECT_EQ(a.bitrate, 62500u);
  // An integer is accepted where a float is expected: 10 becomes 10.0. The reverse is refused, as
  // the `buffer_size = 5.0` case shows.
  EXPECT_EQ(ok->interfaces.at("radio").airtime_limit_short, 10.0);
  EXPECT_EQ(ok->interfaces.at("radio").ifac_size, 64u);  // bytes in TOML
  EXPECT_EQ(ok->interfaces.at("radio").tx_power, -1);
  // Columns count from 1 and the carets cover the offending value. In `listen_port = 70000` the
  // key takes 11 characters and " = " three more, so the value starts at column 15 with five
  // carets. A missing field has no value to mark, so the span is the table's header, its inline
  // table, or, for a table merely implied by `[interfaces.a.nested]`, the `a` at column 13.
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
      {"[reticulum]\nenable_transport = \"true\"\n",
       "TOML parse error at line 2, column 20\n  |\n2 | enable_transport = \"true\"\n  |                    ^^^^^^\n"
       "invalid type: string \"true\", expected a boolean\n"},
      {"reticulum = 5\n",
       "TOML parse error at line 1, column 13\n  |\n1 | reticulum = 5\n  |             ^\n"
       "invalid type: integer `5`, expected struct ReticulumConfig\n"},
      {"[[interfaces]]\ntype = \"UDPInterface\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [[interfaces]]\n  | ^^^^^^^^^^^^^^\n"
       "invalid type: sequence, expected a map\n"},
      {"interfaces = {a = {enabled = false}}\n",
       "TOML parse error at line 1, column 19\n  |\n1 | interfaces = {a = {enabled = false}}\n"
       "  |                   ^^^^^^^^^^^^^^^^^\nmissing field `type`\n"},
      {"[interfaces.a.nested]\nx = 1\n",
       "TOML parse error at line 1, column 13\n  |\n1 | [interfaces.a.nested]\n  |             ^\nmissing field `type`\n"},
      {"[interfaces]\na = [\"UDPInterface\"]\n",
       "TOML parse error at line 2, column 5\n  |\n2 | a = [\"UDPInterface\"]\n  |     ^^^^^^^^^^^^^^^^\n"
       "invalid length 4, expected struct InterfaceConfig with 37 elements\n"},
      {"[interfaces]\na = []\n",
       "TOML parse error at line 2, column 5\n  |\n2 | a = []\n  |     ^^\n"
       "invalid length 0, expected struct InterfaceConfig with 37 elements\n"},
      {"[interfaces]\na = \"UDPInterface\"\n",
       "TOML parse error at line 2, column 5\n  |\n2 | a = \"UDPInterface\"\n  |     ^^^^^^^^^^^^^^\n"
       "invalid type: string \"UDPInterface\", expected struct InterfaceConfig\n"},
      {"[reticulum]\nstorage_path = 7\n",
       "TOML parse error at line 2, column 16\n  |\n2 | storage_path = 7\n  |                ^\n"
       "invalid type: integer `7`, expected path string\n"},
      {"[reticulum]\nflush_interval_secs = -1\n",
       "TOML parse error at line 2, column 23\n  |\n2 | flush_interval_secs = -1\n  |                       ^^\n"
       "invalid value: integer `-1`, expected u64\n"},
      {"[interfaces.r]\ntype = \"RNodeInterface\"\ntx_power = 128\n",
       "TOML parse error at line 3, column 12\n  |\n3 | tx_power = 128\n  |            ^^^\n"
       "invalid value: integer `128`, expected i8\n"},
      {"[interfaces.r]\ntype = \"X\"\nairtime_limit_short = true\n",
       "TOML parse error at line 3, column 23\n  |\n3 | airtime_limit_short = true\n  |                       ^^^^\n"
       "invalid type: boolean `true`, expected f64\n"},
      {"[interfaces.r]\ntype = \"X\"\nport = [1]\n",
       "TOML parse error at line 3, column 8\n  |\n3 | port = [1]\n  |        ^^^\ninvalid type: sequence, expected a string\n"},
      {"[interfaces.r]\ntype = \"X\"\nspeed = 1\nspeed2 = 1\ndatabits = 1979-05-27\n",
       "TOML parse error at line 5, column 12\n  |\n5 | databits = 1979-05-27\n  |            ^^^^^^^^^^\n"
       "invalid type: datetime `1979-05-27`, expected u8\n"},
      {"[interfaces.r]\ntype = 1.0e3\n",
       "TOML parse error at line 2, column 8\n  |\n2 | type = 1.0e3\n  |        ^^^^^\n"
       "invalid type: floating point `1000.0`, expected a string\n"},
      {"[interfaces.r]\ntype = \"X\"\nenabled = \"\\u0001\\\"\\n\"\n",
       "TOML parse error at line 3, column 11\n  |\n3 | enabled = \"\\u0001\\\"\\n\"\n  |           ^^^^^^^^^^^^\n"
       "invalid type: string \"\\u{1}\\\"\\n\", expected a boolean\n"},
  };
  for (const auto& c : cases) {
    auto r = parse_toml_config(c.text);
    // Stops the test if a bad document is accepted, because the next line reads an error that
    // would not exist.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Non-ASCII text is fine wherever TOML allows it; a bare key stays ASCII.
  auto uni = parse_toml_config("# \xe2\x82\xac\n[interfaces.\"\xe2\x82\xac\"]\ntype = \"\\u00c4\"\n");
  // A quoted key may hold any text, here a euro sign, and a comment may too.
  ASSERT_TRUE(uni) << uni.error();
  EXPECT_EQ(uni->interfaces.begin()->second.type, "\xc3\x84");
  auto risky = parse_toml_config("[reticulum]\n\xc3\x84 = 1\n");
  ASSERT_FALSE(risky);
  // The same kind of character in a bare key is refused at the place where a key should begin,
  // with a single caret.
  EXPECT_EQ(risky.error(), "TOML parse error at line 2, column 1\n  |\n2 | \xc3\x84 = 1\n  | ^\nexpected a key\n");
  auto dup = parse_toml_config("[reticulum]\nshared_instance = true\nshared_instance = false\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(),
            "TOML parse error at line 3, column 1\n  |\n3 | shared_instance = false\n  | ^^^^^^^^^^^^^^^\n"
            "duplicate key `shared_instance` in table `reticulum`\n");
}

// Each case is a document and the whole error text: position, gutter,
// quoted line, carets under the offending span and the message.
TEST(TomlReader, SyntaxErrorsHaveExactTexts) {
  // An accepted document yields the marker "<parsed>", so it shows up as a mismatch in the
  // comparison instead of reading an error that is not there.
  auto render = [](std::string_view text) {
    auto r = toml::parse(text);
    return r ? std::string("<parsed>") : toml::format_error(text, r.error().span, r.error().message);
  };
  auto at = [](int line, int col, std::string_view src, int carets, std::string_view msg) {
    std::string n = std::to_string(line);
    std::string gutter = std::string(n.size() + 1, ' ') + "|";
    return "TOML parse error at line " + n + ", column " + std::to_string(col) + "\n" + gutter + "\n" + n + " | " +
           std::string(src) + "\n" + gutter + std::string(col, ' ') + std::string(carets, '^') + "\n" +
           std::string(msg) + "\n";
  };
  // One level more than allowed. "a = " takes four columns, so the 129th bracket stands at 4 + 129
  // = 133, the column its case expects.
  const std::string deep = "a = " + std::string(129, '[') + std::string(129, ']');
  // Two habits of the positions help when adding cases. Something missing at the end of a line is
  // reported one column past its last character: `[reticulum` has 10 characters, so the error is
  // at column 11. A repeated key is marked as written, quotes included, so `'my key'` gets eight
  // carets.
  struct Case {
    // Strings, not pointers: `at` returns temporaries and `deep + "\n"` is one, so a pointer into
    // them would dangle once the table is built.
    std::string text;
    std::string error;
  } cases[] = {
      // Redefinitions.
      {"a = 1\nb = 2\na = 3\n", at(3, 1, "a = 3", 1, "duplicate key `a` in document root")},
      {"[interfaces.radio]\ntype = \"X\"\n[interfaces.radio]\n",
       at(3, 13, "[interfaces.radio]", 5, "duplicate key `radio` in table `interfaces`")},
      {"[t]\nx.y = 1\nx.y = 2\n", at(3, 3, "x.y = 2", 1, "duplicate key `y` in table `t.x`")},
      {"a = 1\na.b = 2\n", at(2, 1, "a.b = 2", 1, "dotted key `a` attempted to extend non-table type (integer)")},
      {"a = {x = 1}\na.y = 2\n",
       at(2, 1, "a.y = 2", 1, "dotted key `a` attempted to extend non-table type (inline table)")},
      {"a = {x = 1}\n[a.b]\n", at(2, 2, "[a.b]", 1, "dotted key `a` attempted to extend non-table type (inline table)")},
      {"s = \"x\"\n[s.t]\n", at(2, 2, "[s.t]", 1, "dotted key `s` attempted to extend non-table type (string)")},
      {"a = [1]\n[[a]]\n", at(2, 3, "[[a]]", 1, "duplicate key `a` in document root")},
      {"[[a]]\n[a]\n", at(2, 2, "[a]", 1, "duplicate key `a` in document root")},
      {"[a.b]\n[[a.b]]\n", at(2, 5, "[[a.b]]", 1, "duplicate key `b` in table `a`")},
      // A table that dotted keys made cannot be given a header later, nor can
      // dotted keys reach into one a header defined.
      {"[f]\napple.color = 1\n[f.apple]\n", at(3, 4, "[f.apple]", 5, "duplicate key `apple` in table `f`")},
      {"[a.b.c]\nz = 1\n[a]\nb.c.t = 2\n", at(4, 3, "b.c.t = 2", 1, "duplicate key `c` in table `a.b`")},
      {"\"my key\" = 1\n'my key' = 2\n", at(2, 1, "'my key' = 2", 8, "duplicate key `\"my key\"` in document root")},
      // Statements.
      {"[reticulum\n", at(1, 11, "[reticulum", 1, "expected `]`")},
      {"[[a]\n", at(1, 4, "[[a]", 1, "expected `]]`")},
      {"key value\n", at(1, 5, "key value", 1, "expected `=`")},
      {"= 1\n", at(1, 1, "= 1", 1, "expected a key")},
      {"a =\n", at(1, 4, "a =", 1, "expected a value")},
      {"a = 1 b = 2\n", at(1, 7, "a = 1 b = 2", 1, "expected newline or `#`")},
      {"a = yes\n", at(1, 5, "a = yes", 3, "invalid value")},
      {"a = 1\rb = 2\n", at(1, 6, "a = 1\rb = 2", 1, "expected newline or `#`")},
      {"# ok\n# bad \x01\n", at(2, 7, "# bad \x01", 1, "invalid control character in comment")},
      {"# bad \x7f\n", at(1, 7, "# bad \x7f", 1, "invalid control character in comment")},
      // Strings.
      {"s = \"abc\n", at(1, 9, "s = \"abc", 1, "unterminated string")},
      {"s = 'abc", at(1, 9, "s = 'abc", 1, "unterminated string")},
      {"s = \"\"\"abc\n", at(2, 1, "", 1, "unterminated multi-line string")},
      {"s = \"a\\qb\"\n", at(1, 7, "s = \"a\\qb\"", 2, "invalid escape sequence")},
      {"s = \"\\uD800\"\n", at(1, 6, "s = \"\\uD800\"", 6, "invalid unicode escape")},
      {"s = \"\\U00110000\"\n", at(1, 6, "s = \"\\U00110000\"", 10, "invalid unicode escape")},
      {"s = \"\\u12\"\n", at(1, 6, "s = \"\\u12\"", 4, "invalid unicode escape")},
      {"s = \"a\tb\x1f\"\n", at(1, 9, "s = \"a\tb\x1f\"", 1, "invalid control character in string")},
      {"s = '''a\rb'''\n", at(1, 9, "s = '''a\rb'''", 1, "invalid control character in string")},
      {"s = \"\\   x\"\n", at(1, 6, "s = \"\\   x\"", 2, "invalid escape sequence")},
      // Bytes that are not UTF-8 (overlong, surrogate, truncated) are shown
      // as U+FFFD and count one column each.
      {"s = \"\xc0\xaf\"\n", at(1, 6, "s = \"\xef\xbf\xbd\xef\xbf\xbd\"", 1, "invalid UTF-8")},
      {"# \xed\xa0\x80\n", at(1, 3, "# \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 1, "invalid UTF-8")},
      {"s = '\xe2\x82'\n", at(1, 6, "s = '\xef\xbf\xbd\xef\xbf\xbd'", 1, "invalid UTF-8")},
      // Numbers and dates.
      {"n = 012\n", at(1, 5, "n = 012", 3, "invalid integer")},
      {"n = 1__0\n", at(1, 5, "n = 1__0", 4, "invalid integer")},
      {"n = _1\n", at(1, 5, "n = _1", 2, "invalid value")},
      {"n = +0x10\n", at(1, 5, "n = +0x10", 5, "invalid integer")},
      {"n = 9223372036854775808\n", at(1, 5, "n = 9223372036854775808", 19, "integer out of range")},
      {"n = 0x8000000000000000\n", at(1, 5, "n = 0x8000000000000000", 18, "integer out of range")},
      {"n = 1.\n", at(1, 5, "n = 1.", 2, "invalid float")},
      {"n = .5\n", at(1, 5, "n = .5", 2, "invalid value")},
      {"n = 1e\n", at(1, 5, "n = 1e", 2, "invalid float")},
      {"n = 01.5\n", at(1, 5, "n = 01.5", 4, "invalid float")},
      {"d = 2023-02-29\n", at(1, 5, "d = 2023-02-29", 10, "invalid date-time")},
      {"d = 2024-13-01\n", at(1, 5, "d = 2024-13-01", 10, "invalid date-time")},
      {"d = 1979-05-27T25:00:00\n", at(1, 5, "d = 1979-05-27T25:00:00", 19, "invalid date-time")},
      {"d = 1979-05-27T07:32\n", at(1, 5, "d = 1979-05-27T07:32", 16, "invalid date-time")},
      {"d = 1979-05-27T07:32:00+25:00\n", at(1, 5, "d = 1979-05-27T07:32:00+25:00", 25, "invalid date-time")},
      {"t = 07:32:00.\n", at(1, 5, "t = 07:32:00.", 9, "invalid date-time")},
      // Arrays and inline tables.
      {"a = [1 2]\n", at(1, 8, "a = [1 2]", 1, "expected `,` or `]`")},
      {"a = [1,\n", at(2, 1, "", 1, "expected a value")},
      {"t = {a = 1,}\n", at(1, 12, "t = {a = 1,}", 1, "trailing comma in inline table")},
      {"t = {a = 1\n}\n", at(1, 11, "t = {a = 1", 1, "expected `,` or `}`")},
      {"t = {\na = 1}\n", at(1, 6, "t = {", 1, "expected a key")},
      {"t = {a = 1, a = 2}\n", at(1, 13, "t = {a = 1, a = 2}", 1, "duplicate key `a` in table `t`")},
      {deep + "\n", at(1, 133, deep, 1, "nesting deeper than 128 levels")},
      // Columns count characters, not bytes; a byte-order mark counts for
      // none; the gutter widens with the line number; CR LF ends a line.
      {"s = \"\xc3\xa9t\xc3\xa9\" x\n", at(1, 11, "s = \"\xc3\xa9t\xc3\xa9\" x", 1, "expected newline or `#`")},
      {"\xef\xbb\xbfk = v\n", at(1, 5, "k = v", 1, "invalid value")},
      {"\n\n\n\n\n\n\n\n\nx = 1\nx = 2\n", at(11, 1, "x = 2", 1, "duplicate key `x` in document root")},
      {"a = 1\r\na = 2\r\n", at(2, 1, "a = 2", 1, "duplicate key `a` in document root")},
  };
  // A failing case does not stop the loop, so one run shows the whole set of mismatches.
  for (const auto& c : cases) EXPECT_EQ(render(c.text), c.error) << c.text;
}

// The counterpart of the error table: one document with the value kinds and table forms the reader
// must accept. Several checks depend on the order of array elements or of keys, so additions
// belong at the end of an array or need the indexes below adjusted.
TEST(TomlReader, ReadsTomlOneDocuments) {
  const char* doc =
      "\xef\xbb\xbf# leading comment\n"
      "title = \"caf\\u00e9 \\U0001F600 \\\"q\\\" \\\\ \\t\"\n"
      "lit = 'C:\\path\\'\n"
      "ml = \"\"\"\n  one \\\n    two\"\"\"\"\"\n"
      "mll = '''\nraw \\n ''line'''''\n"
      "\"quoted key\" = \"\xc3\xa9\xe2\x82\xac\"\n"
      "ints = [+99, -17, 0, 1_000, 0xDEAD_beef, 0o755, 0b1101, 9223372036854775807, -9223372036854775808]\n"
      "floats = [1.5, -0.01, 5e+22, 6.626e-34, 1_000.5, inf, -inf, nan, 1e400, 1e-400]\n"
      "bools = [true, false]\n"
      "when = [1979-05-27T07:32:00Z, 1979-05-27 00:32:00.999999999-07:00, 1979-05-27T07:32:00.1234567891, "
      "1979-05-27, 00:32:00.5, 2024-02-29t23:59:60z]\n"
      "nested = [[1, 2], ['a', {x = 1}], [], # c\n  3,\n]\n"
      "point = { x = 1, y.z = 2 }\n"
      "fruit.apple.color = 'red'\n"
      "fruit.apple.taste.sweet = true\n"
      "[fruit.apple.texture]\nsmooth = true\n"
      "[a.b.c]\n[a]\nd = 1\n"
      "[[products]]\nname = 'Hammer'\n[products.dims]\nh = 1\n[[products]]\n[[products]]\nname = 'Nail'\n";
  auto r = toml::parse(doc);
  // The text after `<<` is evaluated only when the assertion fails, so a successful result is not
  // asked for its error.
  ASSERT_TRUE(r) << toml::format_error(doc, r.error().span, r.error().message);
  const toml::Table& t = *r;
  EXPECT_EQ(t.find("title")->string, "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ \t");
  EXPECT_EQ(t.find("lit")->string, "C:\\path\\");
  // The newline right after the opening quotes is dropped, and the backslash at the end of the
  // line swallows the line break and the indentation before "two". Five quotes close the string:
  // the last three are the delimiter, the first two are content.
  EXPECT_EQ(t.find("ml")->string, "  one two\"\"");
  // The literal form ends by the same rule, but its backslash and n stay two separate characters.
  EXPECT_EQ(t.find("mll")->string, "raw \\n ''line''");
  EXPECT_EQ(t.find("quoted key")->string, "\xc3\xa9\xe2\x82\xac");

  std::vector<std::int64_t> ints;
  for (const auto& v : t.find("ints")->array) ints.push_back(v.integer);
  // Underscores are dropped and the prefixes choose the base: 0o755 is octal, 0b1101 is 8 + 4 + 1
  // = 13. The last element shows that the sign counts before the range check, because
  // 9223372036854775808 without it is out of range.
  EXPECT_EQ(ints, (std::vector<std::int64_t>{99, -17, 0, 1000, 0xDEADBEEF, 0755, 13,
                                             std::numeric_limits<std::int64_t>::max(),
                                             std::numeric_limits<std::int64_t>::min()}));
  const auto& f = t.find("floats")->array;
  // Compared exactly, not within a tolerance: the reader must reach the same double as the
  // compiler does for the same literal.
  EXPECT_EQ(f[0].floating, 1.5);
  EXPECT_EQ(f[1].floating, -0.01);
  EXPECT_EQ(f[2].floating, 5e22);
  EXPECT_EQ(f[3].floating, 6.626e-34);
  EXPECT_EQ(f[4].floating, 1000.5);
  EXPECT_TRUE(std::isinf(f[5].floating) && f[5].floating > 0);
  EXPECT_TRUE(std::isinf(f[6].floating) && f[6].floating < 0);
  // NaN is unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(f[7].floating));
  // 1e400 is too large for a double and becomes infinity, and 1e-400 becomes 0. Floats out of
  // range are thus no error, while integers out of range are.
  EXPECT_TRUE(std::isinf(f[8].floating));
  EXPECT_EQ(f[9].floating, 0.0);
  EXPECT_TRUE(t.find("bools")->array[0].boolean);

  const auto& w = t.find("when")->array;
  EXPECT_EQ(w[0].kind, toml::ValueKind::OffsetDateTime);
  // The last two members are nanoseconds and the offset in minutes; Z gives offset 0.
  EXPECT_EQ(w[0].datetime, (toml::Datetime{1979, 5, 27, 7, 32, 0, 0, 0}));
  // -07:00 is kept as -7 * 60 = -420 minutes, and the clock fields stay as written, not converted
  // to UTC. A blank may stand in place of the T.
  EXPECT_EQ(w[1].datetime, (toml::Datetime{1979, 5, 27, 0, 32, 0, 999999999, -420}));
  // The value also keeps its source text, including the blank separator.
  EXPECT_EQ(w[1].string, "1979-05-27 00:32:00.999999999-07:00");
  EXPECT_EQ(w[2].kind, toml::ValueKind::LocalDateTime);
  EXPECT_EQ(w[2].datetime.nanosecond, 123456789u);  // digits past nanoseconds are cut off
  EXPECT_EQ(w[3].kind, toml::ValueKind::LocalDate);
  EXPECT_EQ(w[4].kind, toml::ValueKind::LocalTime);
  // A short fraction is scaled, not read as a count: .5 is 500000000 ns.
  EXPECT_EQ(w[4].datetime.nanosecond, 500000000u);
  EXPECT_EQ(w[5].kind, toml::ValueKind::OffsetDateTime);
  EXPECT_EQ(w[5].datetime.second, 60);  // leap second on a leap day, lower-case t and z

  const auto& n = t.find("nested")->array;
  // Inside an array, line breaks, a comment and a trailing comma are allowed, and the comma adds
  // no fifth element. The inline table cases above refuse both a trailing comma and a line break.
  // The size is asserted first because the next lines index the array.
  ASSERT_EQ(n.size(), 4u);
  // Elements may differ in kind: this inner array holds a string and then an inline table.
  EXPECT_EQ(n[1].array[1].table->find("x")->integer, 1);
  EXPECT_TRUE(n[2].array.empty());
  EXPECT_EQ(n[3].integer, 3);
  // A dotted key inside an inline table makes the table `y` within it.
  EXPECT_EQ(t.find("point")->table->find("y")->table->find("z")->integer, 2);
  // Dotted keys made `fruit.apple`, and a later header may still add a new table below it, such as
  // `texture`. Giving `fruit.apple` itself a header is refused, as the `[f.apple]` case shows.
  const toml::Table& apple = *t.find("fruit")->table->find("apple")->table;
  EXPECT_EQ(apple.find("color")->string, "red");
  EXPECT_TRUE(apple.find("taste")->table->find("sweet")->boolean);
  EXPECT_TRUE(apple.find("texture")->table->find("smooth")->boolean);
  // `[a.b.c]` merely implied `a`, so one later `[a]` may still define it, and what was already
  // below it must survive, as the next check verifies.
  EXPECT_EQ(t.find("a")->table->find("d")->integer, 1);
  EXPECT_NE(t.find("a")->table->find("b")->table->find("c"), nullptr);

  const toml::Value& products = *t.find("products");
  ASSERT_EQ(products.array.size(), 3u);
  // `[products.dims]` belongs to the latest `[[products]]` element, which at that point of the
  // document is the first.
  EXPECT_EQ(products.array[0].table->find("dims")->table->find("h")->integer, 1);
  // A `[[products]]` header with no keys after it still counts as an element, so the array has
  // three, not two.
  EXPECT_TRUE(products.array[1].table->entries.empty());
  EXPECT_EQ(products.array[2].table->find("name")->string, "Nail");

  // Keys keep the order of their first appearance.
  std::vector<std::string> keys;
  // Walks `entries` directly because `find` would say nothing about the order.
  for (const auto& e : t.entries) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "lit", "ml", "mll", "quoted key", "ints", "floats", "bools",
                                            "when", "nested", "point", "fruit", "a", "products"}));
  // Spans point at what was written: a value, or the header of its table.
  auto written = [&](const toml::Value& v) {
    // Spans are byte offsets into the whole text with `end` exclusive. The document begins with a
    // byte-order mark, and the slices come out right only because those three bytes are counted in
    // the offsets, although they count for no column in error texts.
    return std::string_view(doc).substr(v.span.begin, v.span.end - v.span.begin);
  };
  // The span of an array element is its own header alone, without the keys below it.
  EXPECT_EQ(written(products.array[0]), "[[products]]");
  EXPECT_EQ(written(*t.find("point")), "{ x = 1, y.z = 2 }");
  EXPECT_EQ(written(f[3]), "6.626e-34");
}

TEST(TomlConfig, RecordsFromEveryTomlShape) {
  // A byte-order mark, non-ASCII text, an inline entry, a positional
  // reticulum record and an ignored table.
  auto c = parse_toml_config(
      "\xef\xbb\xbf"
      "reticulum = [false, false, true, \"Z\xc3\xbcrich\"]\n"
      "[other]\nx = 1\n"
      "[interfaces]\n"
      "\"my radio\" = {type = \"RNodeInterface\", port = \"/dev/ttyUSB0\", frequency = 868000000, bandwidth = 125000,"
      " spreading_factor = 8, coding_rate = 5, tx_power = 14, airtime_limit_long = 1.5, flow_control = true}\n"
      "[interfaces.srv]\ntype = \"TCPServerInterface\"\nlisten_ip = \"::\"\nlisten_port = 4242\n"
      "networkname = \"n\xc3\xa9t\"\npassphrase = \"p\"\nifac_size = 8\nbuffer_size = 512\n");
  ASSERT_TRUE(c) << c.error();
  // The array fills the record by position: the first four values are `enable_transport`,
  // `use_implicit_proof`, `shared_instance` and `instance_name`. Reordering the fields would
  // change what such a file means.
  EXPECT_FALSE(c->reticulum.enable_transport);
  EXPECT_FALSE(c->reticulum.use_implicit_proof);
  EXPECT_TRUE(c->reticulum.shared_instance);
  EXPECT_EQ(c->reticulum.instance_name, "Z\xc3\xbcrich");
  EXPECT_EQ(c->reticulum.flush_interval_secs, 3600u);  // beyond the array: default
  const auto& radio = c->interfaces.at("my radio");
  EXPECT_EQ(radio.frequency, 868000000u);
  EXPECT_EQ(radio.spreading_factor, 8);
  EXPECT_EQ(radio.tx_power, 14);
  EXPECT_EQ(radio.airtime_limit_long, 1.5);
  EXPECT_EQ(radio.flow_control, true);
  const auto& srv = c->interfaces.at("srv");
  EXPECT_EQ(srv.listen_port, 4242);
  EXPECT_EQ(srv.networkname, "n\xc3\xa9t");
  EXPECT_EQ(srv.buffer_size, 512u);

  auto empty = parse_toml_config("");
  ASSERT_TRUE(empty);
  // No text at all is a valid file and yields the defaults; a bare `[reticulum]` header must make
  // no difference.
  EXPECT_EQ(*empty, Config{});
  auto header_only = parse_toml_config("[reticulum]\n");
  ASSERT_TRUE(header_only);
  EXPECT_EQ(*header_only, Config{});
  auto node = parse_toml_config(
      "[reticulum]\nstorage_path = \"/var/lib/rns\"\ncontrol_channel_capacity = 1\ndata_channel_capacity = 0\n"
      "shared_instance_type = \"tcp\"\nshared_instance_socket = \"s\"\n");
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->reticulum.storage_path, std::filesystem::path("/var/lib/rns"));
  // A zero is a valid unsigned number, so this reader passes it on.
  EXPECT_EQ(node->reticulum.data_channel_capacity, 0u);    // refused later by the builder, not here
  EXPECT_EQ(node->reticulum.shared_instance_socket, "s");  // kept as written in TOML
}

TEST(ConfigFile, FormChosenByExtensionAndBrackets) {
  // A writable array, because mkdtemp replaces the X's in place; a string literal could not be
  // passed.
  char tmpl[] = "/tmp/rns-cfg-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto write = [&](const char* name, const char* text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is handed to the loader.
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  // The .toml extension settles the form: the syntax error is reported, with no second attempt as
  // INI. `config2` below has no extension and does get that attempt.
  auto bad_toml = load_config_file(write("c.toml", "[reticulum\n"));
  ASSERT_FALSE(bad_toml);
  EXPECT_EQ(bad_toml.error().message.rfind("Failed to parse TOML config: ", 0), 0u) << bad_toml.error().message;
  EXPECT_EQ(bad_toml.error().message,
            "Failed to parse TOML config: TOML parse error at line 1, column 11\n  |\n1 | [reticulum\n  |           ^\n"
            "expected `]`\n");
  // Text that is not UTF-8 fails the reading, whatever form it would take.
  auto latin1 = load_config_file(write("latin1", "[reticulum]\ninstance_name = caf\xe9\n"));
  ASSERT_FALSE(latin1);
  // The stray byte E9 is Latin-1 for an accented e and does not form valid UTF-8 here. The error
  // is one of reading, not of parsing, and the code says the same.
  EXPECT_EQ(latin1.error().message, "Failed to read config: stream did not contain valid UTF-8");
  EXPECT_EQ(latin1.error().code(), "read");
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
  // A missing file is an error, not an empty configuration; the caller has to decide whether
  // defaults will do.
  auto missing = load_config_file(dir / "nope");
  ASSERT_FALSE(missing);
  // Checks just the prefix, since the rest of the text describes the system's failure.
  EXPECT_EQ(missing.error().message.rfind("Failed to read config: ", 0), 0u);
  std::error_code ec;
  // With `ec` a failed clean-up is stored instead of thrown.
  std::filesystem::remove_all(dir, ec);
}

// The same settings in both forms must give the same fields. Only one key differs: INI says
// `idle_timeout`, TOML `idle_timeout_secs`.
TEST(Config, ConnectionLimitsInBothForms) {
  Config ini = parse_ini_config(
      "[reticulum]\nshared_instance_max_connections = 8\n"
      "[interfaces]\n  [[Srv]]\n    type = TCPServerInterface\n    max_connections = 500\n    idle_timeout = 0\n"
      "    max_connections_per_address = 7\n    new_address_reserve = 40\n");
  auto toml = parse_toml_config(
      "[reticulum]\nshared_instance_max_connections = 8\n"
      "[interfaces.Srv]\ntype = \"TCPServerInterface\"\nmax_connections = 500\nidle_timeout_secs = 0\n"
      "max_connections_per_address = 7\nnew_address_reserve = 40\n");
  ASSERT_TRUE(toml) << toml.error();
  for (const Config* c : {&ini, &*toml}) {
    EXPECT_EQ(c->reticulum.shared_instance_max_connections, 8u);
    EXPECT_EQ(c->interfaces.at("Srv").max_connections, 500u);
    // A timeout of 0 is kept as a value that was set, which differs from the unset field the
    // lenient cases below expect.
    EXPECT_EQ(c->interfaces.at("Srv").idle_timeout_secs, 0u);
    EXPECT_EQ(c->interfaces.at("Srv").max_connections_per_address, 7u);
    EXPECT_EQ(c->interfaces.at("Srv").new_address_reserve, 40u);
  }
  EXPECT_EQ(Config{}.reticulum.shared_instance_max_connections, 64u);
  // The limit is a key only: a positional record stops at its twelfth value
  // and whatever follows it is ignored, a number or not.
  const std::string twelve = "true, true, false, \"default\", \"unix\", \"s\", false, false, \"/tmp/st\", 60, 9, 7";
  // The extras try a usable number, a string and a trailing array, so neither a fitting value nor
  // a wrong type after the end may have an effect.
  for (const char* extra : {"", ", 8", ", \"eight\"", ", 8, [1, 2]"}) {
    SCOPED_TRACE(extra);
    auto positional = parse_toml_config("reticulum = [" + twelve + extra + "]\n");
    ASSERT_TRUE(positional) << positional.error();
    // 7 is the twelfth value, which shows that the record was read to its end; had the 8 after it
    // been taken too, the next check would see 8 instead of 64.
    EXPECT_EQ(positional->reticulum.data_channel_capacity, 7u);
    EXPECT_EQ(positional->reticulum.shared_instance_max_connections, 64u);
  }
  // The limits are keys of our own: a value they cannot take leaves the
  // default in place instead of refusing a file that is otherwise sound.
  for (const char* text : {"[interfaces.Srv]\ntype = \"TCPServerInterface\"\nmax_connections = \"many\"\n",
                           "[interfaces.Srv]\ntype = \"TCPServerInterface\"\nmax_connections = -1\n"
                           "idle_timeout_secs = 1.5\nmax_connections_per_address = [1]\nnew_address_reserve = true\n",
                           "[reticulum]\nshared_instance_max_connections = \"lots\"\n[interfaces.Srv]\n"
                           "type = \"TCPServerInterface\"\n"}) {
    SCOPED_TRACE(text);
    auto lenient = parse_toml_config(text);
    ASSERT_TRUE(lenient) << lenient.error();
    EXPECT_EQ(lenient->reticulum.shared_instance_max_connections, 64u);
    const auto& srv = lenient->interfaces.at("Srv");
    // "many", -1, 1.5, an array and a boolean each leave their field unset. The older fields stay
    // strict: `buffer_size = 5.0` fails the whole file in the earlier test.
    EXPECT_FALSE(srv.max_connections || srv.idle_timeout_secs || srv.max_connections_per_address ||
                 srv.new_address_reserve);
  }
  // A positional record ends at its 37th value; whatever follows is ignored.
  std::string fields;
  // Builds a positional interface record whose value types follow the field order: 12 strings, 5
  // booleans and 20 numbers. The index lists must match the record, because a value of the wrong
  // type would fail the parse before the end of the record is reached.
  for (int i = 0; i < 37; ++i) {
    const bool text = i == 0 || i == 4 || i == 6 || i == 8 || i == 10 || i == 13 || i == 18 || i == 19 || i == 22 ||
                      i == 23 || i == 25 || i == 26;
    const bool flag = i == 1 || i == 2 || i == 24 || i == 33 || i == 36;
    // The separator goes before each value but the first. Position 0 is the type and gets a real
    // interface name; the numbers are 5.
    fields += std::string(i ? ", " : "") + (i == 0 ? "\"UDPInterface\"" : text ? "\"x\"" : flag ? "true" : "5");
  }
  for (const char* extra : {"", ", \"many\"", ", 500, 1, 2, 3, 4"}) {
    SCOPED_TRACE(extra);
    auto positional = parse_toml_config("[interfaces]\na = [" + fields + extra + "]\n");
    ASSERT_TRUE(positional) << positional.error();
    const auto& a = positional->interfaces.at("a");
    EXPECT_EQ(a.csma_enabled, true);
    // With 500 as the 38th value, a reader that ran on could fill a limit here; both fields must
    // stay unset.
    EXPECT_FALSE(a.max_connections || a.idle_timeout_secs);
  }
}

// Each entry is valid except for one thing, or lacks several and is reported by a particular one,
// so the exact text also pins the order of the checks. The first case lacks both host and port and
// is refused for the host.
TEST(DriverStart, RefusesIncompleteEntriesWithTheirTexts) {
  struct Case {
    InterfaceConfig cfg;
    const char* error;
  } cases[10];
  cases[0].cfg.type = "TCPClientInterface";
  cases[0].error = "TCPClientInterface requires target_host";
  cases[1].cfg.type = "TCPClientInterface";
  cases[1].cfg.target_host = "127.0.0.1";
  cases[1].error = "TCPClientInterface requires target_port";
  cases[2].cfg.type = "TCPServerInterface";
  cases[2].error = "TCPServerInterface requires listen_port";
  cases[3].cfg.type = "TCPServerInterface";
  cases[3].cfg.listen_ip = "127.0.0.1";
  // Port 0 is a port that was given, so this entry gets past the check of the case before it and
  // is refused for its connection limit.
  cases[3].cfg.listen_port = 0;
  cases[3].cfg.max_connections = 0;
  cases[3].error = "max_connections must be at least 1";
  // Listen and forward addresses are numeric, written beside their port:
  // brackets mark an IPv6 address and only that.
  auto udp = [](const char* listen_ip, const char* forward_ip) {
    InterfaceConfig u;
    u.type = "UDPInterface";
    u.listen_ip = listen_ip;
    u.listen_port = 0;
    u.forward_ip = forward_ip;
    u.forward_port = 4242;
    return u;
  };
  auto server = [](const char* listen_ip) {
    InterfaceConfig t;
    t.type = "TCPServerInterface";
    t.listen_ip = listen_ip;
    t.listen_port = 0;
    return t;
  };
  // An IPv6 address without brackets, an IPv4 address with them, and a name must get the same
  // answer. The server's text has no interface prefix, while the UDP texts below start with the
  // interface type.
  cases[4] = {server("::"), "invalid listen address: invalid socket address syntax"};
  cases[5] = {server("[127.0.0.1]"), "invalid listen address: invalid socket address syntax"};
  cases[6] = {server("localhost"), "invalid listen address: invalid socket address syntax"};
  cases[7] = {udp("[127.0.0.1]", "127.0.0.1"), "UDPInterface invalid listen address: invalid socket address syntax"};
  // The listen address is sound here and the forward address is not, the reverse of the case
  // above, so each is shown to be checked and named separately.
  cases[8] = {udp("127.0.0.1", "[127.0.0.1]"), "UDPInterface invalid forward address: invalid socket address syntax"};
  cases[9] = {udp("127.0.0.1", "::1"), "UDPInterface invalid forward address: invalid socket address syntax"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Declared inside the loop because mkdtemp overwrites the X's: each round needs a fresh
    // template and gets its own storage directory.
    char tmpl[] = "/tmp/rns-drv-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    ReticulumNodeBuilder b;
    b.storage_path = dir;
    b.config = Config{};
    b.interfaces = {c.cfg};
    auto n = build_and_start(b);
    ASSERT_FALSE(n);
    // Compared in full: these texts tell the user which setting to correct.
    EXPECT_EQ(n.error().message, c.error);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// A target host in brackets is an IPv6 address; an IPv4 address or a name
// in brackets is no host the resolver knows, and the start says so.
TEST(DriverStart, BracketsAroundATargetHostMarkIpv6) {
  InterfaceConfig c;
  c.type = "TCPClientInterface";
  c.target_host = "[127.0.0.1]";
  // The port is present, so the entry passes the completeness checks and fails at the host.
  c.target_port = 4242;
  char tmpl[] = "/tmp/rns-drv-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  ReticulumNodeBuilder b;
  b.storage_path = dir;
  b.config = Config{};
  b.interfaces = {c};
  auto n = build_and_start(b);
  ASSERT_FALSE(n);
  // The host appears with its brackets, as configured, followed by the port. Only the start is
  // compared because the reason after it comes from the resolver and may vary between systems.
  EXPECT_TRUE(n.error().message.starts_with("cannot resolve [127.0.0.1]:4242: ")) << n.error().message;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace orvim::reticulum::std_
