// qvhost end to end: the built program on example messages, bad input, every value kind, the
// parameter-module commands, injected faults and the exit statuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/qvhost/qvhost_runner.h"

namespace qvhost_test {
namespace {

using json = nlohmann::ordered_json;

std::string Data(const std::string& name) { return SourcePath("tests/qvhost/data/" + name); }

// ---- The examples ----

class ExampleRun : public QvhostTest, public testing::WithParamInterface<const char*> {};

TEST_P(ExampleRun, GivesTheExpectedTreeAndEvents) {
  const std::string name = GetParam();
  // The relative names land in the scratch folder, where qvhost runs. With the tree and the events
  // both sent to files, nothing may appear on either standard stream.
  const Outcome run = Qvhost({"run", Example(name), "--out", "out.json", "--events", "events.jsonl"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  ExpectMatchesFile(ReadFile(Scratch("out.json")), name + ".tree.json");
  ExpectMatchesFile(ReadFile(Scratch("events.jsonl")), name + ".events.jsonl");
}

// Strict mode changes nothing that the plug-in does on a correct run.
TEST_P(ExampleRun, GivesTheSameTreeAndEventsWithTheHostInStrictMode) {
  const std::string name = GetParam();
  const Outcome run = Qvhost({"run", Example(name), "--strict", "--out", "out.json", "--events",
                              "events.jsonl"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ExpectMatchesFile(ReadFile(Scratch("out.json")), name + ".tree.json");
  ExpectMatchesFile(ReadFile(Scratch("events.jsonl")), name + ".events.jsonl");
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleRun,
                         testing::Values("clean", "infected", "suspicious", "disinfected",
                                         "several-parts", "not-last-part",
                                         "no-message-attributes"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           std::string id = param.param;
                           // GoogleTest takes letters, digits and underscores in a parameter's
                           // name, so "not-last-part" becomes "not_last_part".
                           for (char& c : id) {
                             if (c == '-') c = '_';
                           }
                           return id;
                         });

TEST_F(QvhostTest, WithoutEventsFileShowsReadableLinesOnStandardError) {
  // Without --out the tree goes to standard output, and without --events the events go to standard
  // error as text, so each stream has an expected file of its own.
  const Outcome run = Qvhost({"run", Example("infected")});
  EXPECT_EQ(run.status, 0);
  ExpectMatchesFile(run.out, "infected.tree.json");
  ExpectMatchesFile(run.err, "infected.stderr.txt");
}

TEST_F(QvhostTest, ReadsTheTreeFromStandardInput) {
  // The name "-" stands for standard input. Tree and events are compared with the files used for
  // the named example, so the way the input arrives must leave no trace in them.
  const Outcome run = Qvhost({"run", "-", "--events", "events.jsonl"}, ReadFile(Example("infected")));
  EXPECT_EQ(run.status, 0);
  ExpectMatchesFile(run.out, "infected.tree.json");
  ExpectMatchesFile(ReadFile(Scratch("events.jsonl")), "infected.events.jsonl");
}

// ---- Bad input ----

struct BadInput {
  const char* text;
  const char* message;  // what follows "qvhost: bad.json:"
};

TEST_F(QvhostTest, RefusesBadInputNamingFileLineAndColumnAndWritesNothing) {
  // Columns count bytes from 1. A wrong value is reported where it starts: in {"a": 2147483648}
  // the number begins in column 7. A repeated name is reported at its second opening quote, column
  // 10 in {"a": 1, "a": 2}. A syntax error is reported where it is noticed: for the bytes ed a0 80
  // that is column 9, their second byte, because ed alone could still begin a valid character.
  // Several of the numbers are the first past their range, such as 4294967296 for word32.
  const BadInput cases[] = {
      {"{\"a\": 1,}", "1:9: syntax error while parsing object key - unexpected '}'; expected "
                      "string literal"},
      {"", "1:1: syntax error while parsing value - unexpected end of input; expected '[', '{', "
           "or a literal"},
      {"{} {}", "1:4: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"[1]", "1:1: the top level is not an object"},
      {"\n  \"text\"", "2:3: the top level is not an object"},
      {"{\"a\": 1.5}", "1:7: number 1.5 is not an integer"},
      {"{\"a\": 1e2}", "1:7: number 1e2 is not an integer"},
      {"{\"a\": 2147483648}",
       "1:7: integer 2147483648 is out of range for int (write a larger one as {\"$type\": "
       "\"int64\", \"value\": N})"},
      {"{\"a\": -2147483649}",
       "1:7: integer -2147483649 is out of range for int (write a larger one as {\"$type\": "
       "\"int64\", \"value\": N})"},
      {"{\"a\": 123456789012345678901}", "1:7: integer 123456789012345678901 is out of range"},
      {"{\"a\": {\"$type\": \"int64\", \"value\": 9223372036854775808}}",
       "1:35: \"value\" does not fit \"$type\" \"int64\""},
      {"{\"a\": {\"$type\": \"word32\", \"value\": 4294967296}}",
       "1:36: \"value\" does not fit \"$type\" \"word32\""},
      {"{\"a\": {\"$type\": \"word32\", \"value\": -1}}",
       "1:36: \"value\" does not fit \"$type\" \"word32\""},
      {"{\"a\": {\"$type\": \"int\", \"value\": 1.0}}", "1:33: number 1.0 is not an integer"},
      {"{\"a\": {\"$type\": \"int\", \"value\": \"1\"}}",
       "1:33: \"value\" does not fit \"$type\" \"int\""},
      {"{\"a\": {\"$type\": \"bool\", \"value\": 1}}",
       "1:34: \"value\" does not fit \"$type\" \"bool\""},
      {"{\"a\": {\"$type\": \"empty\", \"value\": 0}}",
       "1:35: \"value\" does not fit \"$type\" \"empty\""},
      {"{\"a\": {\"$type\": \"node\", \"value\": []}}",
       "1:34: \"value\" does not fit \"$type\" \"node\""},
      {"{\"a\": {\"$type\": \"array\", \"value\": {}}}",
       "1:35: \"value\" does not fit \"$type\" \"array\""},
      {"{\"a\": {\"$type\": \"float\", \"value\": 1}}", "1:17: unknown \"$type\" \"float\""},
      {"{\"a\": {\"$type\": null, \"value\": 1}}", "1:17: \"$type\" must be a string"},
      {"{\"a\": 1, \"a\": 2}", "1:10: duplicate name \"a\""},
      {"{\"n\": {\n  \"é\": 1,\n  \"é\": 2}}", "3:3: duplicate name \"é\""},
      {"{\"a\": \"\xff\"}", "1:8: syntax error while parsing value - invalid string: ill-formed "
                            "UTF-8 byte; last read: '\"\\xff'"},
      {"{\"a\": \"\xed\xa0\x80\"}", "1:9: syntax error while parsing value - invalid string: "
                                    "ill-formed UTF-8 byte; last read: '\"\\xed\\xa0'"},
      {"{\"a\": \"\\ud800\"}", "1:14: syntax error while parsing value - invalid string: "
                               "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; "
                               "last read: '\"\\ud800\"'"},
      {"{\"a\": \"x\\u0000y\"}", "1:7: U+0000 in a string"},
      {"{\"a\\u0000\": 1}", "1:2: U+0000 in a name"},
      {"{\"list\": [\"ok\", \"\\u0000\"]}", "1:17: U+0000 in a string"},
  };
  for (const BadInput& bad : cases) {
    SCOPED_TRACE(bad.text);
    // The same file is overwritten for each case, and the folder is shared, so output left by one
    // case would also fail the checks of those after it.
    WriteFile(Scratch("bad.json"), bad.text);
    const Outcome run =
        Qvhost({"run", "bad.json", "--out", "out.json", "--events", "events.jsonl"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, std::string("qvhost: bad.json:") + bad.message + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(FileExists(Scratch("out.json")));
    EXPECT_FALSE(FileExists(Scratch("events.jsonl")));
  }
}

TEST_F(QvhostTest, RefusesNestingDeeperThanTheBound) {
  // 200 levels load; the object that opens a 201st is refused where it starts, before any
  // recursive walk of the tree could run out of stack.
  for (const int levels : {200, 201, 100000}) {
    SCOPED_TRACE(levels);
    std::string text;
    // Each level adds the five characters {"a":, so 200 levels fill columns 1 to 1000 and the
    // 201st brace stands in column 1001. The message is therefore the same for 201 levels and for
    // 100000.
    for (int i = 0; i < levels; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(static_cast<std::size_t>(levels), '}');
    WriteFile(Scratch("deep.json"), text);
    const Outcome dump = Qvhost({"dump", "deep.json", "--no-trace", "--events", "events.jsonl"});
    if (levels == 200) {
      EXPECT_EQ(dump.status, 0) << dump.err;
      continue;
    }
    EXPECT_EQ(dump.status, 2);
    EXPECT_EQ(dump.err, "qvhost: deep.json:1:1001: objects and arrays nested deeper than 200 levels\n");
    EXPECT_EQ(dump.out, "");
  }
}

TEST_F(QvhostTest, RefusesMissingOrUnreadableFiles) {
  // The messages stop at the last fixed colon, and what qvhost prints after it is left unchecked.
  // The path "." is the scratch folder itself, a name that exists but is not a readable file.
  const std::pair<std::string, std::string> cases[] = {
      {"missing.json", "qvhost: missing.json: cannot open: "},
      {".", "qvhost: .: cannot read: "},
  };
  for (const auto& [path, message] : cases) {
    const Outcome run = Qvhost({"dump", path, "--events", "events.jsonl"});
    EXPECT_EQ(run.status, 2);
    // rfind from position 0 can match nowhere but at the start, so this tests for a prefix; the
    // count below then holds the output to one line.
    EXPECT_EQ(run.err.rfind(message, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    EXPECT_FALSE(FileExists(Scratch("events.jsonl")));
  }
}

// ---- Every value kind, and text outside ASCII ----

TEST_F(QvhostTest, TreeFileRoundTripsEveryKindInItsPlainestForm) {
  // An unknown command leaves the tree alone: what comes out is what was read.
  const Outcome first = Qvhost({"run", Data("kinds.json"), "--command", "NONE", "--no-trace"});
  EXPECT_EQ(first.status, 0) << first.err;
  ExpectMatchesFile(first.out, "kinds.tree.json");
  // The first output is already in the plainest form, so reading it back and writing it again must
  // give the same bytes.
  const Outcome second = Qvhost({"run", "-", "--command", "NONE", "--no-trace"}, first.out);
  EXPECT_EQ(second.out, first.out);
}

TEST_F(QvhostTest, TextOutsideAsciiPassesThroughArgumentsUnchanged) {
  const std::string tree = ReadFile(Data("kinds.json"));
  // The leading backslash separates path parts and is not part of the name; the rest holds a
  // character outside the Basic Multilingual Plane, which takes two UTF-16 units.
  const std::string key = "\\名前 🗝";
  EXPECT_EQ(Qvhost({"get", "-", key, "--as", "string", "--no-trace"}, tree).out,
            "\"a name outside ASCII\"\n");
  EXPECT_EQ(Qvhost({"get", "-", "\\absent", "--as", "string", "--default", "ß😀"}, tree).out,
            "\"ß😀\"\n");
  const Outcome set = Qvhost({"set", "-", "\\件名 ✉", "𝄞 ü", "--as", "string"}, tree);
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(json::parse(set.out)["件名 ✉"], "𝄞 ü");
}

// ---- The parameter-module commands ----

struct Command {
  std::vector<std::string> args;  // after the command name and the tree
  int status;
  const char* out;
};

TEST_F(QvhostTest, ReadingCommandsPrintInTheTreeFileForm) {
  const std::string tree = ReadFile(Data("kinds.json"));
  // An entry of the wrong kind gives the default just as an absent one does: \string read as int
  // with default 9 prints 9. With no default an absent entry gives 0, false, null or "", depending
  // on the kind. Indexes start at 0, so 4 is the last of the five array elements. int64 and word32
  // print with their $type, because a plain number means int. A mask of 0 lists nothing yet
  // succeeds, while an absent path, or the empty path for size, throws and exits 1.
  const std::pair<std::string, Command> cases[] = {
      {"get", {{"\\int min", "--as", "int"}, 0, "-2147483648\n"}},
      {"get", {{"\\absent", "--as", "int", "--default", "-5"}, 0, "-5\n"}},
      {"get", {{"\\string", "--as", "int", "--default", "9"}, 0, "9\n"}},
      {"get", {{"\\absent", "--as", "int"}, 0, "0\n"}},
      {"get", {{"\\true", "--as", "bool"}, 0, "true\n"}},
      {"get", {{"\\absent", "--as", "bool"}, 0, "false\n"}},
      {"get", {{"node\\inner\\deeper", "--as", "int"}, 0, "1\n"}},
      {"get", {{"array\\4\\k", "--as", "int64"}, 0,
               "{\n  \"$type\": \"int64\",\n  \"value\": 3\n}\n"}},
      {"get", {{"\\word32 max", "--as", "word32"}, 0,
               "{\n  \"$type\": \"word32\",\n  \"value\": 4294967295\n}\n"}},
      {"get", {{"\\absent", "--as", "word32", "--default", "7"}, 0,
               "{\n  \"$type\": \"word32\",\n  \"value\": 7\n}\n"}},
      {"get", {{"\\node", "--as", "node"}, 0, "{\n  \"inner\": {\n    \"deeper\": 1\n  }\n}\n"}},
      {"get", {{"\\absent", "--as", "node"}, 0, "null\n"}},
      {"get", {{"\\absent", "--as", "string"}, 0, "\"\"\n"}},
      {"enum", {{"node"}, 0, "{\"name\":\"inner\",\"value\":{\"deeper\":1}}\n"}},
      {"enum", {{"array", "--mask", "6"}, 0,
                "{\"name\":\"\",\"value\":1}\n{\"name\":\"\",\"value\":\"two\"}\n"}},
      {"enum", {{"array", "--mask", "0"}, 0, ""}},
      {"enum", {{"looks typed"}, 0,
                "{\"name\":\"$type\",\"value\":\"int64\"}\n{\"name\":\"value\",\"value\":5}\n"}},
      {"size", {{"array"}, 0, "5\n"}},
      {"size", {{"empty array"}, 0, "0\n"}},
      {"size", {{""}, 1, ""}},
      {"size", {{"absent"}, 1, ""}},
      {"enum", {{"absent"}, 1, ""}},
  };
  for (const auto& [name, command] : cases) {
    std::vector<std::string> args = {name, "-"};
    args.insert(args.end(), command.args.begin(), command.args.end());
    args.insert(args.end(), {"--events", "events.jsonl"});
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome run = Qvhost(args, tree);
    EXPECT_EQ(run.status, command.status) << run.err;
    EXPECT_EQ(run.out, command.out);
    const std::vector<json> events = EventsOf(ReadFile(Scratch("events.jsonl")));
    ASSERT_FALSE(events.empty());
    // The audit closes the list even after a failed command, and a clean one means the failure
    // released its host objects too.
    EXPECT_EQ(events.back(), kCleanAudit);
    if (command.status == 1) {
      EXPECT_EQ(events.front()["event"], "thrown");
    }
  }
}

TEST_F(QvhostTest, GetReportsWhatTheGetterReports) {
  const Outcome run = Qvhost({"get", Data("kinds.json"), "\\string", "--as", "int", "--events",
                          "events.jsonl"});
  const std::vector<json> events = EventsOf(ReadFile(Scratch("events.jsonl")));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "failure");
  EXPECT_EQ(events[0]["module"], "QVPAR");
  EXPECT_EQ(events[0]["error"]["code"], 1042);
  EXPECT_EQ(events[0]["error"]["arg"], "\\string");
}

TEST_F(QvhostTest, DumpPrintsTheParameterModuleLines) {
  const Outcome run = Qvhost({"dump", Data("kinds.json")});
  EXPECT_EQ(run.status, 0);
  ExpectMatchesFile(run.out, "kinds.dump.txt");
}

// Call 7 is the GetValue of n: the header of n, which needs nothing read, is printed before it.
TEST_F(QvhostTest, DumpKeepsANestedNodesHeaderWhenReadingTheNodeFails) {
  for (const char* mode : {"--no-trace", "--strict"}) {
    const Outcome run = Qvhost({"dump", "-", "--fault", "7", mode, "--events", "events.jsonl"},
                               R"({"a": 1, "n": {"b": "x"}, "c": true})");
    EXPECT_EQ(run.status, 1) << mode;
    // The dump stops at the failure but keeps what it had printed: the int a and the header of n
    // are there, b and c are not.
    EXPECT_EQ(run.out, "int: name:a,value:1\n[n]\n") << mode;
  }
}

TEST_F(QvhostTest, ChangingCommandsWriteTheChangedTree) {
  const std::string tree = R"({"m": {"old": 1}, "list": [1, 2]})";
  struct Change {
    std::vector<std::string> args;
    const char* tree;
  };
  // An existing named entry needs --overwrite, but an array element such as list\1 is replaced
  // without it, and add-array does the same with element 0. An empty path means the top node. The
  // last number of add-array is the element count, so 2 gives two nulls.
  const Change cases[] = {
      {{"set", "-", "m\\new", "-3", "--as", "int"}, R"({"m":{"old":1,"new":-3},"list":[1,2]})"},
      {{"set", "-", "m\\old", "x", "--as", "string", "--overwrite"},
       R"({"m":{"old":"x"},"list":[1,2]})"},
      {{"set", "-", "list\\1", "true", "--as", "bool"}, R"({"m":{"old":1},"list":[1,true]})"},
      {{"set", "-", "m\\big", "-9223372036854775808", "--as", "int64"},
       R"({"m":{"old":1,"big":{"$type":"int64","value":-9223372036854775808}},"list":[1,2]})"},
      {{"set", "-", "m\\w", "4294967295", "--as", "word32"},
       R"({"m":{"old":1,"w":{"$type":"word32","value":4294967295}},"list":[1,2]})"},
      {{"add-node", "-", "m", "child"}, R"({"m":{"old":1,"child":{}},"list":[1,2]})"},
      {{"add-node", "-", "", "top"}, R"({"m":{"old":1},"list":[1,2],"top":{}})"},
      {{"add-array", "-", "m", "arr", "2"}, R"({"m":{"old":1,"arr":[null,null]},"list":[1,2]})"},
      {{"add-array", "-", "list", "0", "1"}, R"({"m":{"old":1},"list":[[null],2]})"},
  };
  for (const Change& change : cases) {
    SCOPED_TRACE(testing::PrintToString(change.args));
    const Outcome run = Qvhost(change.args, tree);
    ASSERT_EQ(run.status, 0) << run.err;
    // Parsing takes the layout out of the comparison but not the order: ordered_json compares
    // members in sequence, so a new entry must come last in its node and an overwritten one must
    // keep its place.
    EXPECT_EQ(json::parse(run.out), json::parse(change.tree));
  }
}

TEST_F(QvhostTest, FailedChangeThrowsWritesNothingAndExitsOne) {
  WriteFile(Scratch("tree.json"), R"({"m": {"old": 1}})");
  // In turn: the entry exists and --overwrite is missing, the parent node is absent, the child's
  // name is taken, and the parent of the array is absent.
  const std::vector<std::string> failing[] = {
      {"set", "tree.json", "m\\old", "2", "--as", "int"},
      {"set", "tree.json", "nowhere\\x", "2", "--as", "int"},
      {"add-node", "tree.json", "m", "old"},
      {"add-array", "tree.json", "absent", "a", "1"},
  };
  for (std::vector<std::string> args : failing) {
    SCOPED_TRACE(testing::PrintToString(args));
    args.insert(args.end(), {"--out", "out.json", "--events", "events.jsonl"});
    const Outcome run = Qvhost(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(FileExists(Scratch("out.json")));
    const std::vector<json> events = EventsOf(ReadFile(Scratch("events.jsonl")));
    // The exception is looked up from the end, since other events may come before it; with fewer
    // than two events size() - 2 would wrap round.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2]["event"], "thrown");
    EXPECT_EQ(events[events.size() - 2]["error"]["module"], "QVPAR");
    EXPECT_EQ(events.back(), kCleanAudit);
  }
}

TEST_F(QvhostTest, OutReplacesTheInputFileInOneStep) {
  WriteFile(Scratch("tree.json"), R"({"a": 1})");
  // Input and output are one file, so the tree has to be read in full before the file is replaced.
  const Outcome run = Qvhost({"set", "tree.json", "\\b", "2", "--as", "int", "--out", "tree.json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadFile(Scratch("tree.json")), "{\n  \"a\": 1,\n  \"b\": 2\n}\n");
  // A temporary file left beside the tree would show up here; the runner has already deleted its
  // own stream files.
  EXPECT_EQ(ScratchFiles(), std::vector<std::string>{"tree.json"});

  const Outcome nowhere = Qvhost({"run", "tree.json", "--out", "no/such/folder/out.json"});
  EXPECT_EQ(nowhere.status, 2);
  EXPECT_EQ(nowhere.err.rfind("qvhost: no/such/folder/out.json: cannot write", 0), 0u)
      << nowhere.err;
}

// ---- Injected faults ----

TEST_F(QvhostTest, FirstCallFaultFailsTheFilterAndLeavesTheTree) {
  const Outcome run = Qvhost({"run", Example("infected"), "--fault", "1", "--events",
                          "events.jsonl"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(json::parse(run.out), json::parse(ReadFile(Example("infected"))));
  ExpectMatchesFile(ReadFile(Scratch("events.jsonl")), "infected.fault-1.events.jsonl");
}

// Every call of the run fails in turn, with every kind of fault: each run ends with a clean
// audit and exit 0 or 1, and between them the runs reach the filter's capture (99), the
// rewrite's capture and the reports of each kind.
TEST_F(QvhostTest, FaultAtEveryCallIsSurvivedAndReachesEveryCapture) {
  for (const char* kind : {"error", "null", "bad_alloc", "std"}) {
    SCOPED_TRACE(kind);
    std::set<std::pair<std::string, int>> captures;  // file and line of failure reports
    std::set<int> levels_at_filter;
    bool filter_failed = false;
    bool rewritten_despite_fault = false;
    int call = 1;
    // The loop has no bound of its own: it ends at the first call number the run never reaches,
    // seen by the lack of a fault event. If a run makes 20 calls, --fault 21 never fires and the
    // loop stops with call at 21.
    for (;; ++call) {
      const Outcome run = Qvhost({"run", Example("infected"), "--fault", std::to_string(call),
                              "--fault-kind", kind, "--events", "events.jsonl"});
      const std::vector<json> events = EventsOf(ReadFile(Scratch("events.jsonl")));
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), kCleanAudit) << "call " << call;
      bool fired = false;
      for (const json& event : events) {
        if (event["event"] == "fault") fired = true;
        if (event["event"] == "failure") {
          captures.insert({event["file"].get<std::string>(), event["line"].get<int>()});
          if (event["line"] == 233) levels_at_filter.insert(event["level"].get<int>());
        }
        if (event["event"] == "result" && event["entry"] == "call" && event["code"] == 99) {
          filter_failed = true;
        }
      }
      if (!fired) break;
      EXPECT_TRUE(run.status == 0 || run.status == 1) << "call " << call << ": " << run.status;
      // Status 0 after a fault means the filter carried on. The subject then tells whether the
      // rewrite was still done: it is "Your invoice" in the input and something else once
      // rewritten.
      if (run.status == 0 &&
          json::parse(run.out)["MESSAGE_ATTRIBUTES"]["SUBJECT"] != "Your invoice") {
        rewritten_despite_fault = true;
      }
    }
    // Since call stops one past the last call reached, this asks for at least 20 faulted runs.
    EXPECT_GT(call, 20);
    EXPECT_TRUE(filter_failed);
    EXPECT_TRUE(rewritten_despite_fault);
    // 233 and 110 are positions in the plug-in's sources as its failure reports give them. Moving
    // that code means changing them here and in the loop above.
    EXPECT_EQ(captures.count({"filter/change_subject_filter.cpp", 233}), 1u);
    EXPECT_EQ(captures.count({"filter/rewrite_subject.cpp", 110}), 1u);
    const int expected_level = std::string(kind) == "std" ? 1 : 5;
    // Comparing whole sets asks for two things: the capture was reached with this kind, and each
    // report from it had the one expected level, 1 for std and 5 for the others.
    EXPECT_EQ(levels_at_filter, std::set<int>{expected_level});
  }
}

TEST_F(QvhostTest, FaultFromFailsEveryLaterCall) {
  const Outcome run = Qvhost({"run", Example("infected"), "--fault-from", "3", "--events",
                          "events.jsonl"});
  EXPECT_EQ(run.status, 0);
  int faults = 0;
  for (const json& event : EventsOf(ReadFile(Scratch("events.jsonl")))) {
    if (event["event"] == "fault") {
      // The faults must have consecutive call numbers: the first is call 3, the second 4, and so
      // on without a gap.
      EXPECT_EQ(event["call"], 3 + faults);
      ++faults;
    }
  }
  EXPECT_GT(faults, 1);
  // With each later call failing the rewrite cannot be done, yet the run exits 0 with the tree as
  // it was, unlike a fault at call 1.
  EXPECT_EQ(json::parse(run.out), json::parse(ReadFile(Example("infected"))));
}

TEST_F(QvhostTest, FaultInAnUncapturedOperationIsThrown) {
  const Outcome run = Qvhost({"enum", Data("kinds.json"), "node", "--fault", "2", "--fault-kind",
                          "std", "--events", "events.jsonl"});
  EXPECT_EQ(run.status, 1);
  const std::vector<json> events = EventsOf(ReadFile(Scratch("events.jsonl")));
  // The injected fault, the exception it became and the audit; no failure report, since nothing
  // captured it on the way.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "fault");
  EXPECT_EQ(events[0]["call"], 2);
  EXPECT_EQ(events[1]["event"], "thrown");
  // A standard exception carries no host error object, so this field is null and the text is in
  // "what".
  EXPECT_EQ(events[1]["error"], nullptr);
  // Built from the operation named in the fault event, so the two events must agree without the
  // test fixing the name.
  EXPECT_EQ(events[1]["what"], "injected fault in " + events[0]["operation"].get<std::string>());
}

// ---- Trace settings ----

TEST_F(QvhostTest, TraceSettingsOpenAndCloseThePluginsGate) {
  // The gate is open by default, at level 3 and at -1, and shut at 4, so the boundary lies between
  // 3 and 4.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, true},
      {{"--trace-level", "3"}, true},
      {{"--trace-level", "-1"}, true},
      {{"--trace-level", "4"}, false},
      {{"--no-trace"}, false},
  };
  for (const auto& [options, traced] : cases) {
    SCOPED_TRACE(testing::PrintToString(options));
    std::vector<std::string> args = {"run", Example("infected"), "--events", "events.jsonl"};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome run = Qvhost(args);
    EXPECT_EQ(run.status, 0);
    int traces = 0;
    for (const json& event : EventsOf(ReadFile(Scratch("events.jsonl")))) {
      traces += event["event"] == "trace" ? 1 : 0;
    }
    // Just the presence of traces is compared, so the plug-in may gain or lose trace lines without
    // touching this test.
    EXPECT_EQ(traces > 0, traced);
    // The filter's work must not depend on tracing: the subject is rewritten in each row, also
    // with the gate shut.
    EXPECT_EQ(json::parse(run.out)["MESSAGE_ATTRIBUTES"]["SUBJECT"],
              "<Message is infected>:<Your invoice>");
  }
}

// ---- Exit statuses ----

// The fake plug-in's deliberate leak must reach qvhost's audit, not a leak checker's exit.
const std::string kKeepLeaks = "ASAN_OPTIONS=detect_leaks=0";

TEST_F(QvhostTest, ExitStatusTellsWhatHappened) {
  const std::string fake = LibraryPath("qvhost_fake_plugin");
  struct Case {
    std::vector<std::string> args;
    // Added for this run alone, so QVHOST_PLUGIN set in one row has no effect on the next.
    std::vector<std::string> environment;
    int status;
  };
  // Status 0 is success, 1 a failed operation, 2 a usage, input or output error found by qvhost,
  // and 3 a plug-in that leaked or let an exception escape. Some rows sit right at a limit:
  // 4294967296 is one more than word32 holds and 2147483648 one more than int. --fault 0 is
  // refused because calls count from 1, and --fault with --fault-from, or --no-trace with
  // --trace-level, are refused as pairs.
  const Case cases[] = {
      {{"run", Example("clean")}, {}, 0},
      {{"run", Example("infected"), "--fault", "1"}, {}, 1},
      {{"run", Example("clean"), "--plugin", fake}, {}, 0},
      {{"run", Example("clean")}, {"QVHOST_PLUGIN=" + fake}, 0},
      {{"run", Example("clean"), "--plugin", fake, "--command", "LEAK"}, {kKeepLeaks}, 3},
      {{"run", Example("clean"), "--plugin", fake, "--command", "THROW"}, {}, 3},
      {{"run", Example("clean"), "--command", "THROW"}, {"QVHOST_PLUGIN=" + fake}, 3},
      {{"run", Example("clean"), "--plugin", fake, "--command", "THROW_ERROR"}, {}, 3},
      {{"run", Example("clean"), "--plugin", "no-such-plugin.so"}, {}, 2},
      {{"run", Example("clean"), "--plugin", LibraryPath("qvcp")}, {}, 2},
      {{"run", Example("clean"), "--unknown-option"}, {}, 2},
      {{"run"}, {}, 2},
      {{}, {}, 2},
      {{"get", Example("clean"), "\\NumParts"}, {}, 2},
      {{"get", Example("clean"), "\\NumParts", "--as", "float"}, {}, 2},
      {{"get", Example("clean"), "\\NumParts", "--as", "int", "--default", "x"}, {}, 2},
      {{"get", Example("clean"), "\\N", "--as", "node", "--default", "1"}, {}, 2},
      {{"set", Example("clean"), "\\N", "4294967296", "--as", "word32"}, {}, 2},
      {{"set", Example("clean"), "\\N", "2147483648", "--as", "int"}, {}, 2},
      {{"set", Example("clean"), "\\N", "yes", "--as", "bool"}, {}, 2},
      {{"set", Example("clean"), "\\N", "1", "--as", "node"}, {}, 2},
      {{"run", Example("clean"), "--fault", "0"}, {}, 2},
      {{"run", Example("clean"), "--fault", "1", "--fault-from", "2"}, {}, 2},
      {{"run", Example("clean"), "--fault-kind", "oops"}, {}, 2},
      {{"run", Example("clean"), "--no-trace", "--trace-level", "3"}, {}, 2},
      {{"run", Example("clean"), "--events", "no/such/folder/events"}, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome run = Qvhost(c.args, "", c.environment);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 2) {
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST_F(QvhostTest, EscapesAndLeaksAreShownInTheEvents) {
  const std::string fake = LibraryPath("qvhost_fake_plugin");
  Qvhost({"run", Example("clean"), "--plugin", fake, "--command", "LEAK", "--events", "leak"}, "",
         {kKeepLeaks});
  EXPECT_EQ(EventsOf(ReadFile(Scratch("leak"))).back(),
            json::parse(R"({"event":"audit","factories":1,"values":0,"errors":0})"));

  Qvhost({"run", Example("clean"), "--plugin", fake, "--command", "THROW_ERROR", "--events",
          "throw"});
  const std::vector<json> events = EventsOf(ReadFile(Scratch("throw")));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], json::parse(R"({"event":"thrown","entry":"call","error":{"module":"FAKE",
      "code":7,"file":"tests/qvhost/fake_plugin.cpp","line":1,"arg":"thrown on purpose",
      "text":"FAKE 7: error: \"thrown on purpose\""}})"));
  // The plug-in is still deinitialised after its call threw, and the audit after that is clean, so
  // the escape alone leaked nothing.
  EXPECT_EQ(events[2], json::parse(R"({"event":"result","entry":"deinitialise","code":0})"));
  EXPECT_EQ(events[3], kCleanAudit);
}

TEST_F(QvhostTest, HelpAndVersion) {
  const Outcome version = Qvhost({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qvhost 1.0.0\n");
  // Help is given without the operands the command otherwise needs: run alone exits 2, run --help
  // exits 0.
  for (const char* command :
       {"run", "dump", "get", "set", "add-node", "add-array", "enum", "size"}) {
    const Outcome help = Qvhost({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_NE(help.out.find(std::string("Usage: qvhost ") + command), std::string::npos)
        << help.out;
    // The fault options belong to each command, so one of them is looked for in each help text.
    EXPECT_NE(help.out.find("--fault-kind"), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace qvhost_test
