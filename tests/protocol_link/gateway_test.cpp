// The gateway endpoint against the test central system: sending, routing, replies.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "errors/error.h"
#include "link_fixture.h"

using namespace linktest;
using namespace pakto10;

namespace {

// One object for all three handler interfaces, scripted per test.
struct ScriptedHandler : core::QelvoGatewayHandler, firmware::QelvoGatewayHandler, remotetrigger::QelvoGatewayHandler {
  // Guards calls, because handlers run on a thread of the endpoint while the test body reads the
  // list. The two scripts below are not covered by it, so a test sets them before Start.
  std::mutex mu;
  std::vector<std::string> calls;
  // An empty script selects the fixed answer written in the handler method. A set script replaces
  // that answer entirely, but the call is noted either way.
  std::function<Reply<core::CaptureProcessConfirmation>(const core::CaptureProcessRequest&)> capture;
  std::function<Reply<core::ResetConfirmation>(const core::ResetRequest&)> reset;

  // Each handler calls this before it does anything else, so a call is recorded even if the
  // handler then throws, fails or blocks. The lock ends with the method, so no script ever runs
  // while mu is held.
  void note(const std::string& what) {
    std::lock_guard lk(mu);
    calls.push_back(what);
  }
  Reply<core::CaptureProcessConfirmation> OnCaptureProcess(const core::CaptureProcessRequest& r) override {
    note("OnCaptureProcess:" + r.ServiceId);
    if (capture) return capture(r);
    auto c = std::make_shared<core::CaptureProcessConfirmation>();
    c->Status = core::CaptureProcessStatusAccepted;
    return c;
  }
  Reply<core::ChangeConfigurationConfirmation> OnChangeConfiguration(const core::ChangeConfigurationRequest& r) override {
    note("OnChangeConfiguration:" + r.Key);
    auto c = std::make_shared<core::ChangeConfigurationConfirmation>();
    c->Status = core::ConfigurationStatusAccepted;
    return c;
  }
  Reply<core::ClearCacheConfirmation> OnClearCache(const core::ClearCacheRequest&) override {
    note("OnClearCache");
    auto c = std::make_shared<core::ClearCacheConfirmation>();
    // A refusal by status is still a regular confirmation: the routing test expects a result frame
    // with type 3 here, not a call error.
    c->Status = core::ClearCacheStatusRejected;
    return c;
  }
  Reply<core::DataTransferConfirmation> OnDataTransfer(const core::DataTransferRequest& r) override {
    note("OnDataTransfer:" + r.VendorId);
    // This failure carries no protocol code, so the routing test expects the reply to use
    // InternalError and to keep the text as its description.
    return pakto::Fail(pakto::Failure("vendor unknown here"));
  }
  Reply<core::GetConfigurationConfirmation> OnGetConfiguration(const core::GetConfigurationRequest&) override {
    note("OnGetConfiguration");
    // An error that has a protocol code of its own: SecurityError and its description must reach
    // the central system unchanged.
    return pakto::Fail(pakto::NewError(pakto::SecurityError, "not for you", ""));
  }
  Reply<core::ResetConfirmation> OnReset(const core::ResetRequest& r) override {
    note("OnReset:" + r.Type);
    if (reset) return reset(r);
    // Without a script the result is a success that holds a null pointer, so it is neither
    // confirmation nor error. The endpoint has to turn this into a GenericError reply instead of
    // dereferencing it.
    return std::shared_ptr<core::ResetConfirmation>();
  }
  Reply<firmware::GetDiagnosticsConfirmation> OnGetDiagnostics(const firmware::GetDiagnosticsRequest& r) override {
    note("OnGetDiagnostics:" + r.Location);
    auto c = std::make_shared<firmware::GetDiagnosticsConfirmation>();
    c->FileName = "diag.tar.gz";
    return c;
  }
  Reply<firmware::UpdateFirmwareConfirmation> OnUpdateFirmware(const firmware::UpdateFirmwareRequest& r) override {
    note("OnUpdateFirmware:" + r.Location);
    // Throws instead of returning a failure. The endpoint must catch it on its side and answer
    // InternalError with the text of the exception, here "flash busy".
    throw std::runtime_error("flash busy");
  }
  Reply<remotetrigger::TriggerMessageConfirmation> OnTriggerMessage(const remotetrigger::TriggerMessageRequest& r) override {
    note("OnTriggerMessage:" + r.RequestedMessage);
    auto c = std::make_shared<remotetrigger::TriggerMessageConfirmation>();
    c->Status = remotetrigger::TriggerMessageStatusAccepted;
    return c;
  }
};

// Sends one call from the central system and returns the gateway's reply frame.
json callGateway(Link& l, const std::string& id, const std::string& action, const json& payload) {
  // The count is taken before sending because the reply is found by position: with 4 frames
  // recorded, the helper waits for a fifth and reads frames[4]. This holds only while the gateway
  // sends nothing else, so no sender may run in parallel.
  size_t before = l.server->FrameTexts().size();
  EXPECT_TRUE(l.server->Send(cs::CallFrame(id, action, payload)));
  EXPECT_TRUE(l.server->WaitFrames(before + 1, 3s)) << action;
  auto frames = framesJson(*l.server);
  // The EXPECT checks above do not leave the function, so a missing reply still gets here.
  // Returning a null value makes the caller's comparison fail instead of reading past the end.
  return frames.size() > before ? frames[before] : json();
}

}  // namespace

// Covers two refusals that happen on the gateway's side: a sender used before Start, and a request
// whose status value breaks its validation rule. The second needs a working connection, so that
// the refusal cannot be mistaken for a missing link.
TEST(Gateway, SendersBeforeStartAndRequestsThatBreakTheirRules) {
  Link l;
  auto hb = l.gateway->Heartbeat();
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().Text(), "paktoj client is not started, couldn't send request");

  l.server->AnswerCalls(heartbeatAnswer);
  ASSERT_TRUE(l.gateway->Start(l.url()));
  EXPECT_TRUE(l.gateway->IsConnected());
  auto st = l.gateway->StatusNotification("scale-1", core::QelvoGatewayErrorCodeNoError, "Busy");
  ASSERT_FALSE(st);
  // Validation failures are a different kind of error from the protocol error that AsError gives,
  // so the sender can tell a bad request of its own from an answer by the central system.
  auto* v = st.error().AsValidationErrors();
  ASSERT_NE(v, nullptr) << st.error().Text();
  ASSERT_EQ(v->Failures.size(), 1u);
  EXPECT_EQ(v->Failures[0].Namespace, "Call.Payload.Status");
  EXPECT_EQ(v->Failures[0].Tag, "qelvoGatewayStatus");
  // Nothing can be waited for when no frame is expected, so the pause gives a wrongly sent one
  // time to arrive before the list is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(l.server->FrameTexts().empty());  // refused before anything was sent
}

// The path is made of two parts: url() ends in "/central" and the endpoint adds its id GW-1. The
// test then follows one call with an optional field and one without a payload of its own through
// to their typed confirmations.
TEST(Gateway, ConnectsWithSubprotocolToUrlAndIdAndAnswersSenders) {
  Link l;
  l.server->AnswerCalls(heartbeatAnswer);
  ASSERT_TRUE(l.gateway->Start(l.url()));
  ASSERT_TRUE(l.server->WaitSessions(1, 2s));
  EXPECT_EQ(l.server->Sessions()[0].Path, "/central/GW-1");
  EXPECT_EQ(l.server->Sessions()[0].RequestedProtocols, "pakto1.0");

  // Required fields are arguments of the sender, while optional ones are set by functions that
  // change the request before it goes out.
  auto boot = l.gateway->BootNotification("QG-100", {[](core::BootNotificationRequest& r) { r.FirmwareVersion = "1.2.3"; }});
  ASSERT_TRUE(boot) << boot.error().Text();
  EXPECT_EQ((*boot)->Status, "Accepted");
  EXPECT_EQ((*boot)->Interval, 60);
  // A call frame is an array of type 2, message id, action and payload. The id at index 1 differs
  // from call to call and is therefore left out of the checks.
  auto frame = framesJson(*l.server).at(0);
  EXPECT_EQ(frame[0], 2);
  EXPECT_EQ(frame[2], "BootNotification");
  // The whole payload is compared, so an optional field that was not set must be absent from it,
  // not sent as an empty string.
  EXPECT_EQ(frame[3], (json{{"qelvoGatewayModel", "QG-100"}, {"firmwareVersion", "1.2.3"}}));

  auto hb = l.gateway->Heartbeat();
  ASSERT_TRUE(hb) << hb.error().Text();
  ASSERT_TRUE((*hb)->CurrentTime);
  EXPECT_EQ((*hb)->CurrentTime->FormatTimestamp(), "2026-03-05T07:04:09Z");
}

// Here the central system answers with a call error in place of a result. The sender must get its
// code, description and message id as a protocol error, and not a time-out or a validation
// failure.
TEST(Gateway, CallErrorFromCentralSystemReachesTheSender) {
  Link l;
  l.server->SetHandler([](int, const std::string& f) -> std::vector<std::string> {
    auto j = json::parse(f);
    // The error is matched to the waiting call by the message id, so the handler copies it from
    // index 1 of the received frame.
    return {cs::ErrorFrame(j[1], "SecurityError", "not registered")};
  });
  ASSERT_TRUE(l.gateway->Start(l.url()));
  auto hb = l.gateway->Heartbeat();
  ASSERT_FALSE(hb);
  auto* e = hb.error().AsError();
  ASSERT_NE(e, nullptr) << hb.error().Text();
  EXPECT_EQ(e->Code, "SecurityError");
  EXPECT_EQ(e->Description, "not registered");
  EXPECT_EQ(e->MessageId, framesJson(*l.server).at(0)[1]);

  // Wrapped by its caller, the failure keeps the protocol error as its cause.
  errors::Status st = errors::Fail(errors::Error::Wrap("heartbeat", hb.error()));
  EXPECT_EQ(st.error().Text(), "heartbeat: " + hb.error().Text());
  // As must look through the wrapping: the outer error has only a text, and the code sits in the
  // error it was built from.
  ASSERT_NE(st.error().As<pakto::Error>(), nullptr);
  EXPECT_EQ(st.error().As<pakto::Error>()->Code, "SecurityError");
}

// The server gets no answering handler at first, so the heartbeat runs into the 150ms limit given
// to Link. What matters afterwards is that the endpoint is still usable and that the old id no
// longer belongs to any caller.
TEST(Gateway, UnansweredCallTimesOutAndLateAnswerIsDropped) {
  Link l(150ms);
  ASSERT_TRUE(l.gateway->Start(l.url()));
  // The clock starts before the call, so the measured time includes all of the waiting and the
  // lower bound of 150ms is valid on a slow machine too. An upper bound would not be.
  auto t0 = std::chrono::steady_clock::now();
  auto hb = l.gateway->Heartbeat();
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(hb);
  auto* e = hb.error().AsError();
  ASSERT_NE(e, nullptr) << hb.error().Text();
  EXPECT_EQ(e->Code, "GenericError");
  EXPECT_EQ(e->Description, "Request timed out");
  // The id is created inside the client, so it is read back from the recorded frame. It is needed
  // for the check here and for forging the late answer below.
  std::string id = framesJson(*l.server).at(0)[1];
  EXPECT_EQ(e->MessageId, id);
  EXPECT_GE(waited, 150ms);

  // The late answer is dropped silently; the next call gets its own answer.
  ASSERT_TRUE(l.server->Send(cs::ResultFrame(id, {{"currentTime", "2026-01-01T00:00:00Z"}})));
  // Answering is switched on only now, after the late answer was sent. That one carries the
  // January time, so the timestamp shows which of the two answers the next call received.
  l.server->AnswerCalls(heartbeatAnswer);
  auto next = l.gateway->Heartbeat();
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ((*next)->CurrentTime->FormatTimestamp(), "2026-03-05T07:04:09Z");
  // The two frames are the two heartbeats. A call error sent back for the late answer would be a
  // third.
  EXPECT_EQ(l.server->FrameTexts().size(), 2u);  // no reply to the late answer
}

// An invalid confirmation has two effects: the central system receives a call error that names the
// broken rule, and the local sender learns nothing of it and runs into its time-out. The first
// case lacks a required field, the second has a status outside the permitted values.
TEST(Gateway, ConfirmationsThatFailValidationAreAnsweredWithMappedCallErrors) {
  struct Case {
    std::string action;
    json answer;
    std::string code, description;
  } cases[] = {
      {"Heartbeat", json::object(), "OccurrenceConstraintViolation",
       "Field CallResult.Payload.CurrentTime required but not found for feature Heartbeat"},
      {"BootNotification", {{"currentTime", "2026-03-05T07:04:09Z"}, {"interval", 60}, {"status", "Registered"}},
       "GenericError", "Key: 'CallResult.Payload.Status' Error:Field validation for 'Status' failed on the 'registrationStatus16' tag"},
  };
  for (const auto& c : cases) {
    // Each case has its own endpoint and server, so the call is frame 0 and the error reply frame
    // 1. The limit is short because each case waits it out in full.
    Link l(200ms);
    l.server->AnswerCalls([&](const std::string&, const json&) { return c.answer; });
    ASSERT_TRUE(l.gateway->Start(l.url()));
    // The two senders return different confirmation types, so both outcomes are reduced to success
    // or error and can share the checks below.
    pakto::Result<void> outcome;
    if (c.action == "Heartbeat") {
      auto r = l.gateway->Heartbeat();
      outcome = r ? pakto::Result<void>{} : pakto::Fail(r.error());
    } else {
      auto r = l.gateway->BootNotification("QG-100");
      outcome = r ? pakto::Result<void>{} : pakto::Fail(r.error());
    }
    ASSERT_FALSE(outcome) << c.action;
    ASSERT_NE(outcome.error().AsError(), nullptr);
    EXPECT_EQ(outcome.error().AsError()->Description, "Request timed out") << c.action;
    ASSERT_TRUE(l.server->WaitFrames(2, 5s)) << c.action;
    auto frames = framesJson(*l.server);
    ASSERT_EQ(frames.size(), 2u) << c.action;
    // The reply repeats the id of the original call, read from frames[0][1], because the error
    // answers the confirmation that came in under that id.
    EXPECT_EQ(frames[1], (json{4, frames[0][1], c.code, c.description, json::object()})) << c.action;
  }
}

// Every answer carries its own number in the seconds, so an answer given to two callers or to none
// shows up in the collected times.
TEST(Gateway, ConcurrentSendersEachGetTheirOwnAnswer) {
  Link l;
  std::atomic<int> n{0};
  l.server->AnswerCalls([&](const std::string&, const json&) -> std::optional<json> {
    // The counter runs from 0 to 5 for the six calls, which gives the seconds 00 to 05. An answer
    // made twice for one call would push it further.
    int k = n++;
    return json{{"currentTime", fmt::format("2026-03-05T07:04:{:02d}Z", k)}};
  });
  ASSERT_TRUE(l.gateway->Start(l.url()));
  constexpr int kSenders = 6;
  std::vector<std::string> got(kSenders);
  std::vector<std::thread> ts;
  for (int i = 0; i < kSenders; i++) {
    ts.emplace_back([&, i] {
      auto hb = l.gateway->Heartbeat();
      // Each thread writes only its own element of a vector that keeps its size, so no lock is
      // needed. A failed call leaves an empty string behind.
      if (hb) got[i] = (*hb)->CurrentTime->FormatTimestamp();
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), size_t(kSenders));
  // The number of distinct values is not enough: five good answers and one failed call also make
  // six, with the empty string as the sixth.
  EXPECT_EQ(distinct.count(""), 0u);
  // One call at a time: each frame was written only after the previous answer.
  EXPECT_EQ(l.server->FrameTexts().size(), size_t(kSenders));
}

// The server never answers, so only Stop can end the call before the default limit of 2s. The
// sender must return with an error that says so, and the connection must be closed in an orderly
// way.
TEST(Gateway, StopReleasesAWaitingSender) {
  Link l;
  ASSERT_TRUE(l.gateway->Start(l.url()));
  std::optional<std::string> err;
  std::thread t([&] {
    auto hb = l.gateway->Heartbeat();
    if (!hb) err = hb.error().Text();
  });
  // Stop may come only once the call is on the wire. Otherwise the sender could find the endpoint
  // already stopped and fail with the other message, the one for a client that is not started.
  ASSERT_TRUE(l.server->WaitFrames(1, 2s));
  l.gateway->Stop();
  // The join comes before err is read, because the string is shared with the thread without a
  // lock.
  t.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "client stopped while waiting for response to Heartbeat");
  EXPECT_FALSE(l.gateway->IsConnected());
  ASSERT_TRUE(l.server->WaitClosed(2s));
  // 1000 is the WebSocket code for a normal closure. It is recorded when the session ends, hence
  // the wait for the close before.
  EXPECT_EQ(l.server->Sessions()[0].CloseCode, 1000);
}

// Runs one call per row against the same endpoint and compares both the reply frame and the
// handler's record. The remote-trigger handler is left unset at first, so that one profile is
// known to the endpoint but has nobody to serve it.
TEST(Gateway, IncomingCallsAreRoutedAndEveryReplyFallbackIsUsed) {
  Link l;
  auto h = std::make_shared<ScriptedHandler>();
  l.gateway->SetCoreHandler(h);
  l.gateway->SetFirmwareManagementHandler(h);
  ASSERT_TRUE(l.gateway->Start(l.url()));

  struct Case {
    std::string action;
    json payload;
    json reply;  // without the id
    std::string handlerCall;
  } cases[] = {
      {"CaptureProcess", {{"serviceId", "scale-1"}}, {3, {{"status", "Accepted"}, {"processValue", nullptr}}},
       "OnCaptureProcess:scale-1"},
      {"ChangeConfiguration", {{"key", "k"}, {"value", "v"}}, {3, {{"status", "Accepted"}}}, "OnChangeConfiguration:k"},
      {"ClearCache", json::object(), {3, {{"status", "Rejected"}}}, "OnClearCache"},
      {"GetDiagnostics", {{"location", "ftp://diag.example/up"}}, {3, {{"fileName", "diag.tar.gz"}}},
       "OnGetDiagnostics:ftp://diag.example/up"},
      // A handler error with a protocol code keeps it; any other becomes InternalError.
      {"GetConfiguration", json::object(), {4, "SecurityError", "not for you", json::object()}, "OnGetConfiguration"},
      {"DataTransfer", {{"vendorId", "acme"}}, {4, "InternalError", "vendor unknown here", json::object()},
       "OnDataTransfer:acme"},
      {"UpdateFirmware", {{"location", "http://fw/x.bin"}, {"retrieveDate", "2026-03-05T07:04:09Z"}},
       {4, "InternalError", "flash busy", json::object()}, "OnUpdateFirmware:http://fw/x.bin"},
      // The gateway's own calls and a profile without handler.
      {"Heartbeat", json::object(), {4, "NotSupported", "unsupported action Heartbeat on Qelvo Gateway", json::object()}, ""},
      {"StatusNotification", {{"errorCode", "NoError"}, {"status", "Available"}},
       {4, "NotSupported", "unsupported action StatusNotification on Qelvo Gateway", json::object()}, ""},
      {"TriggerMessage", {{"requestedMessage", "Heartbeat"}},
       {4, "NotSupported", "unsupported action TriggerMessage on Qelvo Gateway", json::object()}, ""},
      // Neither confirmation nor error.
      {"Reset", {{"type", "Soft"}}, {4, "GenericError", "empty confirmation to request r-11", json::object()},
       "OnReset:Soft"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Ids follow the position in the table. Reset is the eleventh row and its expected text
    // contains r-11, so a row added before it changes that text.
    std::string id = "r-" + std::to_string(++n);
    size_t handled;
    {
      // The lock must be gone before callGateway runs: the handler takes the same mutex in note,
      // and holding it here would block the reply that the helper waits for.
      std::lock_guard lk(h->mu);
      handled = h->calls.size();
    }
    json reply = callGateway(l, id, c.action, c.payload);
    json want = c.reply;
    // Puts the id in as the second element, so {3, payload} becomes [3, "r-1", payload] and the
    // error rows get theirs between the 4 and the code.
    want.insert(want.begin() + 1, id);
    EXPECT_EQ(reply, want) << c.action;
    std::lock_guard lk(h->mu);
    if (c.handlerCall.empty()) {
      // An empty handlerCall means that the call was refused before any handler saw it, so the
      // record must not have grown.
      EXPECT_EQ(h->calls.size(), handled) << c.action;
    } else {
      // Exactly one new entry is required, which also catches a call that was delivered twice.
      ASSERT_EQ(h->calls.size(), handled + 1) << c.action;
      EXPECT_EQ(h->calls.back(), c.handlerCall);
    }
  }

  // Once the remote-trigger handler is set, TriggerMessage reaches it.
  l.gateway->SetRemoteTriggerHandler(h);
  EXPECT_EQ(callGateway(l, "t-1", "TriggerMessage", {{"requestedMessage", "Heartbeat"}}),
            (json{3, "t-1", {{"status", "Accepted"}}}));

  // A handler taken away takes its routes along; the others stay.
  l.gateway->SetCoreHandler(nullptr);
  EXPECT_EQ(callGateway(l, "t-2", "ClearCache", json::object()),
            (json{4, "t-2", "NotSupported", "unsupported action ClearCache on Qelvo Gateway", json::object()}));
  EXPECT_EQ(callGateway(l, "t-3", "TriggerMessage", {{"requestedMessage", "Heartbeat"}}),
            (json{3, "t-3", {{"status", "Accepted"}}}));
}

// Outgoing confirmations are validated just like incoming calls. "Done" is a plain string to the
// compiler but not a permitted status, so the central system gets a GenericError in place of the
// confirmation.
TEST(Gateway, HandlerConfirmationThatBreaksItsRulesBecomesACallError) {
  Link l;
  auto h = std::make_shared<ScriptedHandler>();
  h->capture = [](const core::CaptureProcessRequest&) -> Reply<core::CaptureProcessConfirmation> {
    auto c = std::make_shared<core::CaptureProcessConfirmation>();
    c->Status = "Done";
    return c;
  };
  l.gateway->SetCoreHandler(h);
  ASSERT_TRUE(l.gateway->Start(l.url()));
  EXPECT_EQ(callGateway(l, "c-1", "CaptureProcess", {{"serviceId", "scale-1"}}),
            (json{4, "c-1", "GenericError",
                  "Key: 'CallResult.Payload.Status' Error:Field validation for 'Status' failed on the "
                  "'captureProcessStatus' tag",
                  json::object()}));
  // A malformed call from the central system is refused by the frame layer, not routed.
  EXPECT_EQ(callGateway(l, "c-2", "CaptureProcess", json::object()),
            (json{4, "c-2", "OccurrenceConstraintViolation",
                  "Field Call.Payload.ServiceId required but not found for feature CaptureProcess", json::object()}));
  std::lock_guard lk(h->mu);
  // The single entry belongs to c-1. The call c-2 lacks serviceId and must have been answered
  // without running the script.
  EXPECT_EQ(h->calls.size(), 1u);
}

// A broken connection does not settle a pending call. The id stays valid across the reconnect, so
// an answer that arrives on the second session still finds its sender.
TEST(Gateway, ConnectionLostWhileACallWaitsKeepsTheSenderWaiting) {
  Link l(400ms);
  ASSERT_TRUE(l.gateway->Start(l.url()));
  // Starts as a failure, so a thread that never stored a result cannot make the test pass.
  pakto::Result<std::shared_ptr<const core::BootNotificationConfirmation>> boot = pakto::Fail(pakto::Failure("unset"));
  std::thread t([&] { boot = l.gateway->BootNotification("QG-100"); });
  ASSERT_TRUE(l.server->WaitFrames(1, 2s));
  // The id is needed after the reconnect, to answer a call that was sent on the old connection.
  std::string id = framesJson(*l.server).at(0)[1];
  ASSERT_TRUE(l.server->Drop());
  // The transport reconnects by itself; the call is not sent again but answered on the new link.
  ASSERT_TRUE(l.server->WaitSessions(2, 3s));
  // The server can see the new session before the client counts itself as connected, so both sides
  // are waited for in turn.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return l.gateway->IsConnected(); }));
  // Leaves time for a repeated call to show up; the frame count after it must still be one.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(l.server->FrameTexts().size(), 1u);
  ASSERT_TRUE(l.server->Send(cs::ResultFrame(
      id, {{"currentTime", "2026-03-05T07:04:09Z"}, {"interval", 30}, {"status", "Accepted"}})));
  t.join();
  ASSERT_TRUE(boot) << boot.error().Text();
  EXPECT_EQ((*boot)->Interval, 30);
}

// Calls Start in three situations: connected, link broken, and stopped with a server that refuses.
// In the first two the endpoint must end up with a single connection and one set of workers,
// whichever way it got there.
TEST(Gateway, StartOnAStartedEndpointLeavesOneConnectionPumpAndCallbackTask) {
  Link l;
  l.server->AnswerCalls(heartbeatAnswer);
  ASSERT_TRUE(l.gateway->Start(l.url()));
  // Connected: Start keeps the working link.
  ASSERT_TRUE(l.gateway->Start(l.url()));
  ASSERT_TRUE(l.server->WaitSessions(1, 2s));
  // Sessions are counted after a pause, because a superfluous second connection would appear only
  // a moment later.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(l.server->Sessions().size(), 1u);
  ASSERT_TRUE(l.gateway->Heartbeat());

  // Broken link while the transport waits to reconnect: Start replaces it at once.
  auto cfg = fastTransport();
  // With 10s before its first retry the transport cannot reconnect within the test's waits, so a
  // second session can only come from Start.
  cfg.RetryBackOffWaitMinimum = 10s;
  l.transport->SetTimeoutConfig(cfg);
  ASSERT_TRUE(l.server->Drop());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !l.gateway->IsConnected(); }));
  ASSERT_TRUE(l.gateway->Start(l.url()));
  EXPECT_TRUE(l.gateway->IsConnected());
  ASSERT_TRUE(l.server->WaitSessions(2, 2s));
  std::this_thread::sleep_for(100ms);
  // Two sessions have existed by now, but only one may still be open. The pause before gives a
  // duplicate connection time to appear.
  EXPECT_EQ(l.server->OpenSessions(), 1);
  size_t before = l.server->FrameTexts().size();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(l.gateway->Heartbeat());
  // Three heartbeats must add exactly three frames. A second send loop left over from the earlier
  // Start could write a call twice.
  EXPECT_EQ(l.server->FrameTexts().size(), before + 3);  // each call written once

  // Refused while stopped: Start fails and reports the HTTP status.
  l.gateway->Stop();
  l.server->SetRefuse(401, "denied");
  auto st = l.gateway->Start(l.url());
  ASSERT_FALSE(st);
  // The refusal comes back as the transport's own error type, so a caller of Start can tell an
  // HTTP rejection from other failures.
  ASSERT_NE(st.error().As<ws::HttpConnectionError>(), nullptr);
  EXPECT_FALSE(l.gateway->IsConnected());
  // After the failed Start the endpoint counts as not started again, and a sender fails with the
  // same text as before the very first Start.
  EXPECT_EQ(l.gateway->Heartbeat().error().Text(), "paktoj client is not started, couldn't send request");
}

TEST(Gateway, SenderForAnActionOutsideTheProfiles) {
  // Borrows the heartbeat's descriptor, so the request is well formed and only its feature name
  // lies outside the profiles. The refusal can then come from nothing but the profile check.
  struct Foreign final : pakto::RecordOf<Foreign, pakto::Request> {
    std::string_view GetFeatureName() const override { return "Authorize"; }
    static const pakto::RecordType& Descriptor() { return core::HeartbeatRequest::Descriptor(); }
  };
  Link l;
  ASSERT_TRUE(l.gateway->Start(l.url()));
  // SendRequest takes any request object, while the named senders can only build requests of the
  // known profiles.
  auto r = l.gateway->SendRequest(std::make_shared<Foreign>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "feature Authorize is unsupported on Qelvo Gateway (missing profile), cannot send request");
}

// Each outcome reaches the caller whose call it answers: a call that times out gets its
// time-out even when the next call's answer is already read, and the late answer of the
// first call reaches nobody.
TEST(Gateway, TimedOutCallAndTheNextCallEachGetTheirOwnOutcome) {
  // The second call must be answered within the same time-out: room for a loaded machine.
  Link l(250ms);
  l.server->SetHandler([](int, const std::string& f) -> std::vector<std::string> {
    // Parsing without exceptions turns a malformed frame into a value that is not an array, so the
    // next line rejects it before any index is used.
    auto j = json::parse(f, nullptr, false);
    if (!j.is_array() || j[0] != 2 || j[2] != "StatusNotification") return {};  // heartbeats: no answer yet
    return {cs::ResultFrame(j[1], json::object())};
  });
  ASSERT_TRUE(l.gateway->Start(l.url()));
  // The time-out of one call and the answer to the next lie very close together, so a mix-up would
  // show only now and then; hence the rounds. The late answer sent at the end of a round also
  // reaches into the following one, whose heartbeat must time out all the same.
  for (int round = 0; round < 25; round++) {
    SCOPED_TRACE(round);
    size_t before = l.server->FrameTexts().size();
    pakto::Result<std::shared_ptr<const core::HeartbeatConfirmation>> a = pakto::Fail(pakto::Failure("unset"));
    pakto::Result<std::shared_ptr<const core::StatusNotificationConfirmation>> b = pakto::Fail(pakto::Failure("unset"));
    std::thread ta([&] { a = l.gateway->Heartbeat(); });
    // The heartbeat must be on the wire before the second thread starts. This fixes the order, so
    // frames[before] is the heartbeat and the next frame is the status notification.
    ASSERT_TRUE(l.server->WaitFrames(before + 1, 3s));
    // Queued behind the heartbeat: written when it times out and answered at once.
    std::thread tb([&] { b = l.gateway->StatusNotification("s1", core::QelvoGatewayErrorCodeNoError, "Available"); });
    ta.join();
    tb.join();
    // The simulator records a frame after its answer may already have reached the caller.
    ASSERT_TRUE(l.server->WaitFrames(before + 2, 3s));
    auto frames = framesJson(*l.server);
    ASSERT_FALSE(a);
    ASSERT_NE(a.error().AsError(), nullptr) << a.error().Text();
    EXPECT_EQ(a.error().AsError()->Description, "Request timed out");
    // The id shows that the time-out belongs to the heartbeat itself and was not reported for the
    // call behind it.
    EXPECT_EQ(a.error().AsError()->MessageId, frames[before][1]);
    ASSERT_TRUE(b) << b.error().Text();
    // The heartbeat's late answer is dropped, not handed to the next caller.
    ASSERT_TRUE(l.server->Send(cs::ResultFrame(frames[before][1], {{"currentTime", "2026-01-01T00:00:00Z"}})));
  }
}

// Running handlers and reading answers must not share a thread. If they did, a heartbeat sent
// while the handler is busy would wait for an answer that nobody reads, and would time out after
// 300ms.
TEST(Gateway, AnswersToOwnCallsAreReadWhileASlowHandlerRuns) {
  Link l(300ms);
  auto h = std::make_shared<ScriptedHandler>();
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  h->capture = [&](const core::CaptureProcessRequest&) -> Reply<core::CaptureProcessConfirmation> {
    std::unique_lock lk(mu);
    inside = true;
    cv.notify_all();
    // Waiting releases the mutex, so the test can set release meanwhile. The limit of 10s lets the
    // handler return even if the test ends early and never releases it.
    cv.wait_for(lk, 10s, [&] { return release; });  // a scale that takes its time
    auto c = std::make_shared<core::CaptureProcessConfirmation>();
    c->Status = core::CaptureProcessStatusAccepted;
    return c;
  };
  l.gateway->SetCoreHandler(h);
  l.server->AnswerCalls(heartbeatAnswer);
  ASSERT_TRUE(l.gateway->Start(l.url()));
  ASSERT_TRUE(l.server->Send(cs::CallFrame("c-1", "CaptureProcess", {{"serviceId", "scale-1"}})));
  {
    std::unique_lock lk(mu);
    // Heartbeats may start only when the handler is known to be running. The predicate also covers
    // a handler that signalled before this wait began.
    ASSERT_TRUE(cv.wait_for(lk, 3s, [&] { return inside; }));
  }
  // Longer than the call time-out passes while the handler runs; the answers do not wait.
  for (int i = 0; i < 3; i++) {
    auto hb = l.gateway->Heartbeat();
    ASSERT_TRUE(hb) << hb.error().Text();
  }
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(release);
    release = true;
  }
  cv.notify_all();
  // The reply is searched by type and id, not by position, because the three heartbeat calls are
  // recorded in the same list.
  ASSERT_TRUE(l.server->WaitFor(
      [&] {
        for (const auto& f : framesJson(*l.server)) {
          if (f[0] == 3 && f[1] == "c-1") return true;
        }
        return false;
      },
      3s));
}

// The connect task starts a started endpoint again while its link is down: the transport
// is dialled again, and the caller waiting meanwhile is answered on the new link.
TEST(Gateway, StartWhileTheLinkIsDownKeepsTheWaitingCaller) {
  Link l(2s);
  auto cfg = fastTransport();
  cfg.RetryBackOffWaitMinimum = 30s;  // the transport's own reconnection stays out of the way
  l.transport->SetTimeoutConfig(cfg);
  ASSERT_TRUE(l.gateway->Start(l.url()));
  // Read by the test while the thread is still running, hence atomic. The result itself is stored
  // before done is set and is read only after the join.
  std::atomic<bool> done{false};
  pakto::Result<std::shared_ptr<const core::BootNotificationConfirmation>> boot = pakto::Fail(pakto::Failure("unset"));
  std::thread t([&] {
    boot = l.gateway->BootNotification("QG-100");
    done = true;
  });
  ASSERT_TRUE(l.server->WaitFrames(1, 3s));
  std::string id = framesJson(*l.server).at(0)[1];

  // Refusing is switched on before the drop, so no new connection can slip in between the two.
  l.server->SetRefuse(503, "restarting");
  ASSERT_TRUE(l.server->Drop());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !l.gateway->IsConnected(); }));
  // A failed Start must leave the pending call alone: it may neither end the call with an error
  // nor stop the endpoint, which the check of done confirms after a short pause.
  EXPECT_FALSE(l.gateway->Start(l.url()));  // central system still away
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);

  // Lifts the refusal, so the next Start can connect.
  l.server->SetRefuse(0, "");
  ASSERT_TRUE(l.gateway->Start(l.url()));
  EXPECT_TRUE(l.gateway->IsConnected());
  ASSERT_TRUE(l.server->WaitSessions(2, 3s));
  // The new link alone settles nothing; the caller returns only when a result with its id arrives.
  EXPECT_FALSE(done);
  ASSERT_TRUE(l.server->Send(cs::ResultFrame(
      id, {{"currentTime", "2026-03-05T07:04:09Z"}, {"interval", 30}, {"status", "Accepted"}})));
  t.join();
  ASSERT_TRUE(boot) << boot.error().Text();
  EXPECT_EQ((*boot)->Interval, 30);
  EXPECT_EQ(l.server->FrameTexts().size(), 1u);  // not sent again

  // The link goes on as before.
  l.server->AnswerCalls(heartbeatAnswer);
  ASSERT_TRUE(l.gateway->Heartbeat());
}
