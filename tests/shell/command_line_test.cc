// The service's options and their environment forms.
#include "core/service/shell/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace uvivi {
namespace {

// Puts the program name in front, as in a real argv, and looks variables up in the map. An unset
// variable gives null and one set to nothing gives an empty string, a difference the settings
// directory test relies on. The pointers handed out die with this call, so the outcome must not
// keep them.
CommandLineOutcome parse(std::vector<const char*> args, std::map<std::string, std::string> environment = {}) {
  args.insert(args.begin(), "DevUviviService");
  return parseCommandLine(static_cast<int>(args.size()), args.data(), [&](const char* name) -> const char* {
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
  });
}

TEST(CommandLineTest, EachOptionAndItsEnvironmentForm) {
  // With neither options nor variables the defaults apply: ":8201" splits into an empty host and
  // port 8201.
  const CommandLineOutcome none = parse({});
  ASSERT_TRUE(none.options);
  EXPECT_EQ(none.options->listen.text, ":8201");
  EXPECT_EQ(none.options->listen.host, "");
  EXPECT_EQ(none.options->listen.port, 8201);
  EXPECT_EQ(none.options->dataDir, "./data");
  EXPECT_EQ(none.options->configDir, "./config");
  EXPECT_TRUE(none.options->fromEnvironment.empty());

  // The rows show the address being split, with the brackets taken off an IPv6 host ("[::1]:8202"
  // gives "::1"), and a trailing slash dropped from a directory. fromEnvironment names the
  // variables that took effect, so in the last row, where the option wins, it stays empty.
  const struct {
    std::vector<const char*> args;
    std::map<std::string, std::string> environment;
    std::string host;
    int port;
    std::string dataDir, configDir;
    std::vector<std::string> fromEnvironment;
  } cases[] = {
      {{"--listen", "127.0.0.1:9000"}, {}, "127.0.0.1", 9000, "./data", "./config", {}},
      {{"--listen=[::1]:8202"}, {}, "::1", 8202, "./data", "./config", {}},
      {{"--listen", ":8300", "--data-dir", "/srv/data/", "--config-dir", "/etc/uvivi"}, {}, "", 8300, "/srv/data",
       "/etc/uvivi", {}},
      {{}, {{"UVIVI_LISTEN", "localhost:8400"}, {"UVIVI_DATA_DIR", "d"}, {"UVIVI_CONFIG_DIR", "c"}}, "localhost",
       8400, "d", "c", {"UVIVI_LISTEN", "UVIVI_DATA_DIR", "UVIVI_CONFIG_DIR"}},
      // The option wins over its variable.
      {{"--data-dir", "given"}, {{"UVIVI_DATA_DIR", "env"}}, "", 8201, "given", "./config", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "environment" : c.args[0]);
    const CommandLineOutcome outcome = parse(c.args, c.environment);
    // Has to be an ASSERT, since the lines below dereference options, which is empty after a
    // refusal.
    ASSERT_TRUE(outcome.options) << outcome.output;
    EXPECT_EQ(outcome.options->listen.host, c.host);
    EXPECT_EQ(outcome.options->listen.port, c.port);
    EXPECT_EQ(outcome.options->dataDir, c.dataDir);
    EXPECT_EQ(outcome.options->configDir, c.configDir);
    EXPECT_EQ(outcome.options->fromEnvironment, c.fromEnvironment);
  }
}

// The number of loops: the option over its variable, "auto" as the usable
// CPUs (at most 64), and none without either.
TEST(CommandLineTest, LoopsFromTheOptionOrItsVariable) {
  // The outcome keeps the number of loops as the text given, even "auto"; loopsOf turns it into a
  // number, as checked at the end of this test. Empty text means that neither source gave one.
  const struct {
    std::vector<const char*> args;
    std::map<std::string, std::string> environment;
    std::string loops;
  } cases[] = {
      {{}, {}, ""},
      {{"--loops", "4"}, {}, "4"},
      {{"--loops=auto"}, {}, "auto"},
      {{}, {{"UVIVI_LOOPS", "64"}}, "64"},
      {{"--loops", "1"}, {{"UVIVI_LOOPS", "8"}}, "1"},
  };
  for (const auto& c : cases) {
    const CommandLineOutcome outcome = parse(c.args, c.environment);
    ASSERT_TRUE(outcome.options) << outcome.output;
    EXPECT_EQ(outcome.options->loops, c.loops);
  }
  // The runs' directory: the option over the variable, a trailing slash gone.
  const struct {
    std::vector<const char*> args;
    std::map<std::string, std::string> environment;
    std::string runsDir;
  } runs[] = {
      {{}, {}, ""},
      {{"--runs-dir", "/var/lib/x/runs/"}, {}, "/var/lib/x/runs"},
      {{}, {{"UVIVI_RUNS_DIR", "/srv/runs"}}, "/srv/runs"},
      {{"--runs-dir=here"}, {{"UVIVI_RUNS_DIR", "/srv/runs"}}, "here"},
  };
  for (const auto& c : runs) {
    const CommandLineOutcome outcome = parse(c.args, c.environment);
    ASSERT_TRUE(outcome.options) << outcome.output;
    EXPECT_EQ(outcome.options->runsDir, c.runsDir);
  }
  // An empty directory given outright is an error, although leaving the option out also yields an
  // empty runsDir.
  EXPECT_EQ(parse({"--runs-dir", ""}).exitCode, 2);
  // The log's form: the option over the variable; anything but text or json
  // refused.
  const struct {
    std::vector<const char*> args;
    std::map<std::string, std::string> environment;
    std::string format;
  } forms[] = {
      {{}, {}, ""},
      {{"--log-format", "json"}, {}, "json"},
      {{}, {{"UVIVI_LOG_FORMAT", "json"}}, "json"},
      {{"--log-format=text"}, {{"UVIVI_LOG_FORMAT", "json"}}, "text"},
  };
  for (const auto& c : forms) {
    const CommandLineOutcome outcome = parse(c.args, c.environment);
    ASSERT_TRUE(outcome.options) << outcome.output;
    EXPECT_EQ(outcome.options->logFormat, c.format);
  }
  // The match is exact, so "JSON" in capitals is refused, and a bad value from the variable is
  // treated like one from the option.
  for (const auto& wrong : {parse({"--log-format", "JSON"}), parse({"--log-format", ""}),
                            parse({}, {{"UVIVI_LOG_FORMAT", "yaml"}})}) {
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_NE(wrong.output.find("日志格式错误"), std::string::npos) << wrong.output;
  }
  EXPECT_EQ(loopsOf("1"), 1);
  EXPECT_EQ(loopsOf("64"), 64);
  // Worked out from the machine the test runs on: 8 usable CPUs give 8 loops, 128 give 64.
  EXPECT_EQ(loopsOf("auto"), std::min<int64_t>(usableCpus(), kMaxLoops));
  // The whole text must be a number from 1 to 64, so 0 and 65 fail just outside the limits, and a
  // space, a fraction or a sign is not skipped over.
  for (const char* wrong : {"", "0", "65", " 2", "2 ", "1.5", "auto ", "-3"}) EXPECT_EQ(loopsOf(wrong), std::nullopt) << wrong;
}

TEST(CommandLineTest, HelpVersionAndRefusals) {
  // Help and version carry no options, like a refusal; exit code 0 is what tells them apart from
  // one.
  const CommandLineOutcome help = parse({"--help"});
  EXPECT_FALSE(help.options);
  EXPECT_EQ(help.exitCode, 0);
  for (const char* option : {"--listen", "--data-dir", "--config-dir", "--loops", "--runs-dir", "--log-format",
                             "--version", "UVIVI_LISTEN", "UVIVI_LOOPS", "UVIVI_RUNS_DIR", "UVIVI_LOG_FORMAT"}) {
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  }
  const CommandLineOutcome version = parse({"--version"});
  EXPECT_FALSE(version.options);
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.output, std::string("DevUviviService ") + UVIVI_VERSION + "\n");

  // For the address, "8201" has no colon, "::1:8201" is an IPv6 host without its brackets, and
  // ports 0 and 65536 lie just outside the valid range. The variables go through the same checks
  // as the options, and the message repeats the value that was refused.
  const struct {
    std::vector<const char*> args;
    std::map<std::string, std::string> environment;
    std::string said;
  } refused[] = {
      {{"--bogus"}, {}, "--bogus"},
      {{"extra"}, {}, "extra"},
      {{"--listen"}, {}, "--listen"},
      {{"--listen", "8201"}, {}, "监听地址格式错误: 8201"},
      {{"--listen", "::1:8201"}, {}, "监听地址格式错误: ::1:8201"},
      {{"--listen", "host:0"}, {}, "监听地址格式错误: host:0"},
      {{}, {{"UVIVI_LISTEN", "host:65536"}}, "监听地址格式错误: host:65536"},
      {{"--loops", "0"}, {}, "事件循环数格式错误: 0 (应为 1 到 64 之间的整数或 auto)"},
      {{"--loops", "65"}, {}, "事件循环数格式错误: 65"},
      {{"--loops", "2x"}, {}, "事件循环数格式错误: 2x"},
      {{"--loops", "AUTO"}, {}, "事件循环数格式错误: AUTO"},
      {{}, {{"UVIVI_LOOPS", "-1"}}, "事件循环数格式错误: -1"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.said);
    const CommandLineOutcome outcome = parse(r.args, r.environment);
    EXPECT_FALSE(outcome.options);
    EXPECT_EQ(outcome.exitCode, 2);
    // A search and not a full comparison, because some rows give just the start of the message or
    // the argument it must name.
    EXPECT_NE(outcome.output.find(r.said), std::string::npos) << outcome.output;
  }
}

// An empty settings directory would run with every default: it ends the
// process instead, as one that does not exist does at start-up.
TEST(CommandLineTest, AnEmptySettingsDirectoryIsRefusedAndANamedOneIsRemembered) {
  // The pair types are spelled out because bare braces would give the compiler nothing to deduce
  // them from. The second row has the variable set but empty, which must not pass for unset.
  for (const auto& [args, environment] :
       {std::pair{std::vector<const char*>{"--config-dir", ""}, std::map<std::string, std::string>{}},
        std::pair{std::vector<const char*>{}, std::map<std::string, std::string>{{"UVIVI_CONFIG_DIR", ""}}}}) {
    const CommandLineOutcome outcome = parse(args, environment);
    EXPECT_FALSE(outcome.options);
    // Exit code 1 here, where a malformed option ends with 2.
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.output.find("配置目录必须是已有的目录"), std::string::npos) << outcome.output;
  }
  // configDirGiven records which source named the directory, by the option's or the variable's own
  // name, and stays empty for the default.
  EXPECT_EQ(parse({}).options->configDirGiven, "");
  EXPECT_EQ(parse({"--config-dir", "/etc/uvivi"}).options->configDirGiven, "--config-dir");
  EXPECT_EQ(parse({}, {{"UVIVI_CONFIG_DIR", "c"}}).options->configDirGiven, "UVIVI_CONFIG_DIR");
}

}  // namespace
}  // namespace uvivi
