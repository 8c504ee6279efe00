/*
 * Checks two stages of crash reporting: turning captured frames into a summary, crash location and
 * frame objects, and posting the result as one event to the log service. The stack tests call
 * analyze_stack directly in the test process. The report tests fork a child that sends
 * synchronously, while a capture server in the parent records the request. The parent then
 * compares that request with the child's log and standard output. Deployment, session and
 * assertion state is set inside the child, so it ends with that process and can't reach the next
 * test.
 */
#include "common/net_monitoring/crash_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "abstract/base/assert.h"
#include "abstract/base/build_info.h"
#include "common/net_monitoring/axiom_config.h"
#include "common/net_monitoring/crash_child.h"
#include "common/net_monitoring/monitoring.h"

namespace {

using crash_test::CaptureServer;
using crash_test::ChildOutcome;
using crash_test::run_in_child;

// Builds a frame with fixed numbers that later expectations repeat in other forms: address 0x1a2b
// appears as 6699 in frame objects and as the text "0x1a2b" in crash_ip, module_base 0x1000 as
// 4096 and offset 0x2b as 43. Changing one here means changing those too.
FrameInfo frame(const std::string& name, bool internal = false, bool crash = false) {
  FrameInfo info;
  info.symbol = name;
  info.symbol_full = name.empty() ? "" : name + "(int)";
  info.module = "/bin/prog";
  info.address = 0x1a2b;
  info.module_base = 0x1000;
  info.offset = 0x2b;
  info.is_internal = internal;
  info.is_crash = crash;
  return info;
}

TEST(AnalyzeStack, SummaryNamesDistinctFunctionsOfTheProgram) {
  struct Case {
    const char* name;
    std::vector<FrameInfo> frames;
    std::string summary;
  };
  // Ten distinct names, f0 to f9, so that a limit of eight visibly drops f8 and f9.
  std::vector<FrameInfo> many;
  for (int i = 0; i < 10; ++i) many.push_back(frame("f" + std::to_string(i)));
  // Indexes 0 to 40 are unnamed internal frames, which puts "late" at index 41, past the forty
  // frames that get objects. Its case shows that the search for a summary name does not stop at
  // that limit.
  std::vector<FrameInfo> deep(41, frame("", true));
  deep.push_back(frame("late"));
  // Only neighbouring repeats collapse: run, run gives one entry, but run after handle is listed
  // again. Internal names count only as a fallback, and then just the first one is used, so
  // pthread_kill is given and abort is not.
  std::vector<Case> cases = {
      {"repeat taken once", {frame("main"), frame("run"), frame("run"), frame("handle")}, "main -> run -> handle"},
      {"name that comes back", {frame("main"), frame("run"), frame("handle"), frame("run")},
       "main -> run -> handle -> run"},
      {"internal and unnamed skipped", {frame("abort", true), frame(""), frame("work")}, "work"},
      {"eight names at most", many, "f0 -> f1 -> f2 -> f3 -> f4 -> f5 -> f6 -> f7"},
      {"all internal", {frame("", true), frame("pthread_kill", true), frame("abort", true)}, "pthread_kill"},
      {"only name beyond the analysed frames", deep, "late"},
      {"no names", {frame("", true), frame("")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analyze_stack(c.frames).stack_trace_summary, c.summary);
  }
}

TEST(AnalyzeStack, CrashFrameAndFrameObjects) {
  FrameInfo bare;  // no symbol, no module
  bare.address = 0xfeed;
  bare.is_crash = true;
  std::vector<FrameInfo> frames = {frame("signal_handler", true), frame("work", false, true), bare};
  StackAnalysis analysis = analyze_stack(frames);
  // Both work and the bare frame are marked as the crash; the lower index wins, and function,
  // module and address all come from that one frame.
  EXPECT_EQ(analysis.crash_function, "work");
  EXPECT_EQ(analysis.crash_module, "/bin/prog");
  EXPECT_EQ(analysis.crash_ip, "0x1a2b");
  ASSERT_EQ(analysis.stack_trace.size(), 3u);
  // The whole text is compared, so this also fixes the order of the keys and the number types:
  // addresses are plain decimal numbers here, unlike the hex text of crash_ip.
  EXPECT_EQ(analysis.stack_trace[1].dump(),
            R"json({"address":6699,"index":1,"is_crash":true,"is_internal":false,"module":"/bin/prog",)json"
            R"json("module_base":4096,"offset":43,"symbol":"work","symbol_full":"work(int)"})json");
  // A frame without symbol or module loses the keys symbol, symbol_full, module and module_base,
  // while offset stays as 0. 65261 is 0xfeed.
  EXPECT_EQ(analysis.stack_trace[2].dump(),
            R"({"address":65261,"index":2,"is_crash":true,"is_internal":false,"offset":0})");

  // The first crash frame wins; without a name, the full name stands in.
  FrameInfo full_only = frame("", false, true);
  full_only.symbol_full = "operator()";
  EXPECT_EQ(analyze_stack({full_only, frame("later", false, true)}).crash_function, "operator()");
  // The address of a crash frame is reported even when nothing is known about its function.
  EXPECT_EQ(analyze_stack({bare}).crash_ip, "0xfeed");
  EXPECT_EQ(analyze_stack({bare}).crash_function, "");
}

TEST(AnalyzeStack, OnlyTheFirstFortyFramesAreAnalysed) {
  std::vector<FrameInfo> frames(60, frame("work"));
  // Index 45 is within the 60 frames given but past the last analysed index, 39.
  frames[45].is_crash = true;
  StackAnalysis analysis = analyze_stack(frames);
  ASSERT_EQ(analysis.stack_trace.size(), 40u);
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(analysis.stack_trace[i]["index"], i);
  EXPECT_EQ(analysis.crash_function, "");  // the crash frame lies beyond them
}

// Sends one report from a child with the capture server as the service.
ChildOutcome send_report(const CaptureServer& server, const std::vector<std::pair<std::string, std::string>>& env,
                         const std::vector<FrameInfo>& frames = {frame("main"), frame("work", false, true)},
                         const std::string& details = "Signal code: 1, Fault address: 0x0, IP: 0x1a2b") {
  // Taken before the fork. The server's threads exist only in the parent, so the child needs
  // nothing but this address to reach it.
  std::string endpoint = server.endpoint();
  return run_in_child(
      [&] {
        set_axiom_deployment_for_testing({endpoint, "test-dev-token", "test-production-token"});
        // The call must complete the transfer before it returns, because the child leaves through
        // _exit as soon as the body ends.
        send_crash_to_axiom_sync("SIGSEGV", details, &frames);
      },
      env);
}

TEST(CrashReport, NothingIsSentWithoutAKnownEnvironment) {
  CaptureServer server;
  ASSERT_TRUE(server.start());
  // An unset variable is announced on standard output, whereas a value that is not recognised, as
  // in the loop below, is passed over silently.
  ChildOutcome unset = send_report(server, {});
  EXPECT_EQ(unset.out, "No env, skipping crash report\n");
  EXPECT_EQ(unset.log, "");
  // Matching is case-sensitive: "Dev" and "DEV" do not count as "dev".
  for (const char* name : {"Dev", "DEV", "staging", ""}) {
    SCOPED_TRACE(name);
    ChildOutcome child = send_report(server, {{"AXIOM_ENVIRONMENT", name}});
    // A child that crashed or hung could leave empty files as well, so the exit status proves that
    // the silence below comes from a normal run.
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.log, "");
  }
  // One server serves all five children, so this single check covers every run above.
  EXPECT_TRUE(server.requests().empty());
}

TEST(CrashReport, EventIsPostedToTheEnvironmentsDataset) {
  struct Case {
    const char* environment;
    const char* target;
    const char* authorization;
  };
  const Case cases[] = {
      {"dev", "/v1/datasets/vemrafs-dev/ingest", "Bearer test-dev-token"},
      {"production", "/v1/datasets/vemrafs-prod/ingest", "Bearer test-production-token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    // A new server for each case keeps the count of requests below to this child's own.
    CaptureServer server;
    ASSERT_TRUE(server.start());
    ChildOutcome child = send_report(server, {{"AXIOM_ENVIRONMENT", c.environment}});
    EXPECT_NE(child.log.find("[warning] Crash report sent to Axiom"), std::string::npos) << child.log;
    std::vector<CaptureServer::Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, c.target);
    // header() returns null when nothing matches, so this must stop the test before the next line
    // dereferences it. The lookup compares names exactly, hence the lower-case spelling.
    ASSERT_NE(requests[0].header("authorization"), nullptr);
    EXPECT_EQ(*requests[0].header("authorization"), c.authorization);
    ASSERT_NE(requests[0].header("content-type"), nullptr);
    EXPECT_EQ(*requests[0].header("content-type"), "application/json");
  }
}

TEST(CrashReport, BodyIsOneEventWithSortedMembers) {
  CaptureServer server;
  ASSERT_TRUE(server.start());
  std::string endpoint = server.endpoint();
  std::vector<FrameInfo> frames = {frame("main"), frame("work", false, true)};
  ChildOutcome child = run_in_child(
      [&] {
        set_axiom_deployment_for_testing({endpoint, "test-dev-token", ""});
        // These are assigned in the child only. OptionalMembersAreLeftOut relies on that, since it
        // expects events without session and user.
        Monitoring::app_session_id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
        Monitoring::user_id = "user-7";
        // The four arguments come back in a different order in assertion_failure: expression,
        // function, file, line.
        vemrafs::set_assert_info_internal("x > 0", "src/a", 12, "f");
        send_crash_to_axiom_sync("SIGABRT", "Signal code: -6, Fault address: 0x1, abort", &frames);
      },
      {{"AXIOM_ENVIRONMENT", "dev"}});
  std::vector<CaptureServer::Request> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u) << child.log;
  const std::string& body = requests[0].body;
  // Compact, members in byte order: what the library writes for its own parse.
  EXPECT_EQ(body, nlohmann::json::parse(body).dump());

  // ordered_json keeps the members as they stand in the text. A plain json object would sort them
  // while parsing, and the order check below could then never fail.
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body);
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.size(), 1u);
  const nlohmann::ordered_json& event = parsed[0];
  std::vector<std::string> members;
  for (const auto& item : event.items()) members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"_time", "app_session_id", "assertion_failure", "crash_details",
                                               "crash_function", "crash_ip", "crash_module", "crash_type",
                                               "is_crash", "logger", "message", "platform", "severity",
                                               "stack_trace", "stack_trace_summary", "user_id", "version"}));
  EXPECT_TRUE(event["_time"].is_number_integer());
  // The bound tells milliseconds since 1970 from seconds: a present-day value in seconds has only
  // ten digits and would fail.
  EXPECT_GT(event["_time"].get<int64_t>(), 1600000000000);
  EXPECT_EQ(event["severity"], "critical");
  EXPECT_EQ(event["logger"], "fatal_signal_handler");
  EXPECT_EQ(event["message"], "FATAL CRASH: SIGABRT");
  EXPECT_EQ(event["crash_type"], "SIGABRT");
  EXPECT_EQ(event["crash_details"], "Signal code: -6, Fault address: 0x1, abort");
  EXPECT_EQ(event["assertion_failure"], "Assertion failed: (x > 0), function f, file src/a, line 12.");
  // The array carries its own length, so the string is built from pointer and size instead of
  // relying on a terminator.
  ConstArray<char> agent = global::get_user_agent();
  EXPECT_EQ(event["version"], std::string(agent.data, agent.size));
  EXPECT_EQ(event["platform"], "linux");
  EXPECT_EQ(event["is_crash"], true);
  EXPECT_EQ(event["stack_trace_summary"], "main -> work");
  EXPECT_EQ(event["stack_trace"].size(), 2u);
  EXPECT_EQ(event["crash_function"], "work");
  EXPECT_EQ(event["crash_module"], "/bin/prog");
  EXPECT_EQ(event["crash_ip"], "0x1a2b");
  EXPECT_EQ(event["app_session_id"], "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(event["user_id"], "user-7");
}

TEST(CrashReport, OptionalMembersAreLeftOut) {
  CaptureServer server;
  ASSERT_TRUE(server.start());
  // No crash frame, no assertion, no session.
  std::vector<FrameInfo> frames(60, frame("work"));
  // Sixty frames without a crash mark serve two checks: the members that describe the crash frame
  // must be missing, and the posted trace must be cut to forty.
  ChildOutcome child = send_report(server, {{"AXIOM_ENVIRONMENT", "dev"}}, frames);
  std::vector<CaptureServer::Request> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u) << child.log;
  nlohmann::json event = nlohmann::json::parse(requests[0].body)[0];
  for (const char* absent : {"crash_function", "crash_module", "crash_ip", "assertion_failure", "app_session_id",
                             "user_id"}) {
    // Tests that the key itself is missing; a member present with a null value would fail.
    EXPECT_FALSE(event.contains(absent)) << absent;
  }
  ASSERT_EQ(event["stack_trace"].size(), 40u);
  EXPECT_EQ(event["stack_trace"][39]["index"], 39);
}

TEST(CrashReport, AnswerIsNotExaminedAndTransferErrorsAreLogged) {
  CaptureServer failing(500);
  ASSERT_TRUE(failing.start());
  ChildOutcome answered = send_report(failing, {{"AXIOM_ENVIRONMENT", "dev"}});
  // The exact comparison shows that a 500 answer is logged as sent, with no further line about the
  // status.
  EXPECT_EQ(answered.log, "[warning] Crash report sent to Axiom\n");
  EXPECT_EQ(failing.requests().size(), 1u);

  // The answer's body is dropped, not written to the output through stdio
  // from inside the signal handler.
  CaptureServer talkative;
  ASSERT_TRUE(talkative.start());
  // Must come before the child runs, because the server reads its reply settings when it handles
  // each request.
  talkative.set_reply(200, "{\"ingested\":1}");
  ChildOutcome quiet = send_report(talkative, {{"AXIOM_ENVIRONMENT", "dev"}});
  EXPECT_EQ(quiet.out.find("ingested"), std::string::npos) << quiet.out;
  EXPECT_EQ(talkative.requests().size(), 1u);

  // Nothing listens on the endpoint: the connection is refused, once.
  std::string refused_endpoint;
  {
    // Starting a real server yields a port that was just free. Leaving the scope stops the server,
    // and the copied endpoint then points at a port where it no longer listens.
    CaptureServer gone;
    ASSERT_TRUE(gone.start());
    refused_endpoint = gone.endpoint();
  }
  std::vector<FrameInfo> frames = {frame("work", false, true)};
  ChildOutcome refused = run_in_child(
      [&] {
        set_axiom_deployment_for_testing({refused_endpoint, "test-dev-token", ""});
        send_crash_to_axiom_sync("SIGSEGV", "details", &frames);
      },
      {{"AXIOM_ENVIRONMENT", "dev"}});
  // rfind with position 0 can only match at the start, so this is a prefix test. The reason after
  // the colon is left open.
  EXPECT_EQ(refused.log.rfind("[warning] Failed to send crash report to Axiom: ", 0), 0u) << refused.log;
  EXPECT_EQ(refused.log_count("Failed to send"), 1u);
}

TEST(CrashReport, TextThatIsNotUtf8IsNotSent) {
  CaptureServer server;
  ASSERT_TRUE(server.start());
  // Byte 0xff never occurs in valid UTF-8. The space after it also ends the hex escape, which
  // would otherwise swallow the "b" as another digit.
  ChildOutcome child = send_report(server, {{"AXIOM_ENVIRONMENT", "dev"}}, {frame("work")}, "bad \xff byte");
  EXPECT_EQ(child.out, "Unable to serialize dump json\n");
  EXPECT_TRUE(server.requests().empty());
}

TEST(CrashReport, DefaultBuildSendsNothing) {
  // With an endpoint built in, the children below would post to a real service, so the test is
  // skipped.
  if (!axiom_build_deployment().endpoint.empty()) GTEST_SKIP() << "this build names a log service";
  for (const char* environment : {"dev", "production"}) {
    SCOPED_TRACE(environment);
    std::vector<FrameInfo> frames = {frame("work", false, true)};
    // Unlike the other report tests, no deployment is set in the child, so the values of the build
    // apply.
    ChildOutcome child =
        run_in_child([&] { send_crash_to_axiom_sync("SIGSEGV", "details", &frames); },
                     {{"AXIOM_ENVIRONMENT", environment}});
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.out, "");
    // Neither the "sent" nor the "Failed to send" warning appears, which means that no transfer
    // was reported, unlike the refused connection above.
    EXPECT_EQ(child.log, "");
  }
}

}  // namespace
