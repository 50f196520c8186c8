// The protocol client and its dispatcher: one call in flight, timeouts, pauses.
#include <atomic>
#include <mutex>

#include "link_fixture.h"
#include "messages/core/core.h"
#include "rpc/message_id.h"

using namespace linktest;

namespace {

// A client without the endpoint: the test sees the raw handler calls.
struct ClientLink {
  std::shared_ptr<cs::Server> server = std::make_shared<cs::Server>();
  std::shared_ptr<ws::Client> transport = ws::NewClient();
  std::shared_ptr<paktoj::ClientDispatcher> dispatcher;
  std::shared_ptr<paktoj::Client> client;

  std::mutex mu;
  std::vector<std::string> results;                                // ids answered by a result
  std::vector<std::pair<std::string, std::string>> errors;         // id, code
  std::vector<std::pair<std::string, std::string>> cancels;        // id, description
  std::vector<std::chrono::steady_clock::time_point> cancelTimes;

  explicit ClientLink(std::chrono::milliseconds callTimeout, int capacity = 0, bool ownDispatcher = true) {
    server->Start();
    transport->SetTimeoutConfig(fastTransport());
    transport->SetRequestedSubProtocol("pakto1.0");
    if (ownDispatcher) {
      dispatcher = std::make_shared<paktoj::ClientDispatcher>(std::make_shared<paktoj::RequestQueue>(capacity),
                                                                     std::make_shared<paktoj::ClientState>());
      dispatcher->SetTimeout(callTimeout);
    }
    client = paktoj::NewClient("GW-1", transport, dispatcher, nullptr, pakto10::Profiles());
    client->SetDialect(pakto::DialectV10);
    client->SetResponseHandler([this](std::shared_ptr<const pakto::Response>, const std::string& id) {
      std::lock_guard lk(mu);
      results.push_back(id);
    });
    client->SetErrorHandler([this](const pakto::Error& e, const nlohmann::json&) {
      std::lock_guard lk(mu);
      errors.emplace_back(e.MessageId, e.Code);
    });
    client->SetOnRequestCanceled([this](const std::string& id, std::shared_ptr<const pakto::Request>, const pakto::Error& e) {
      std::lock_guard lk(mu);
      cancels.emplace_back(id, e.Description);
      cancelTimes.push_back(std::chrono::steady_clock::now());
    });
  }
  ~ClientLink() {
    client->Stop();
    server->Stop();
  }
  std::string url() { return server->URL(); }
  size_t count(const std::vector<std::string>& v) {
    std::lock_guard lk(mu);
    return v.size();
  }
  template <class T>
  size_t countOf(const std::vector<T>& v) {
    std::lock_guard lk(mu);
    return v.size();
  }
};

std::shared_ptr<const pakto::Request> heartbeat() { return std::make_shared<pakto10::core::HeartbeatRequest>(); }

// Unique ids 1, 2, 3, ... for the duration of a test.
struct SequentialIds {
  std::atomic<int> next{0};
  SequentialIds() {
    paktoj::SetMessageIdGenerator([this] { return std::to_string(++next); });
  }
  ~SequentialIds() { paktoj::SetMessageIdGenerator(nullptr); }
};

std::vector<std::string> writtenIds(const cs::Server& srv) {
  std::vector<std::string> ids;
  for (const auto& f : framesJson(srv)) ids.push_back(f[1]);
  return ids;
}

}  // namespace

TEST(Dispatcher, QueuedCallsAreWrittenOneAfterAnotherInQueueOrder) {
  SequentialIds ids;
  ClientLink l(200ms);
  ASSERT_TRUE(l.client->Start(l.url()));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(l.client->SendRequest(heartbeat()));
  ASSERT_TRUE(l.server->WaitFrames(1, 2s));
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(writtenIds(*l.server), (std::vector<std::string>{"1"}));

  // A result releases the second call, a call error the third; the third times out.
  ASSERT_TRUE(l.server->Send(cs::ResultFrame("1", {{"currentTime", "2026-03-05T07:04:09Z"}})));
  ASSERT_TRUE(l.server->WaitFrames(2, 2s));
  EXPECT_EQ(writtenIds(*l.server), (std::vector<std::string>{"1", "2"}));
  // The third call's clock cannot start before the error that releases it is sent.
  auto beforeSend3 = std::chrono::steady_clock::now();
  ASSERT_TRUE(l.server->Send(cs::ErrorFrame("2", "ProtocolError", "bad")));
  ASSERT_TRUE(l.server->WaitFrames(3, 2s));
  EXPECT_EQ(writtenIds(*l.server), (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return l.countOf(l.cancels) == 1; }));
  EXPECT_GE(l.cancelTimes[0] - beforeSend3, 200ms);
  std::lock_guard lk(l.mu);
  EXPECT_EQ(l.results, (std::vector<std::string>{"1"}));
  EXPECT_EQ(l.errors, (std::vector<std::pair<std::string, std::string>>{{"2", "ProtocolError"}}));
  EXPECT_EQ(l.cancels, (std::vector<std::pair<std::string, std::string>>{{"3", "Request timed out"}}));
}

TEST(Dispatcher, ConnectionLostWithACallInFlightResumesWithAFullTimeout) {
  SequentialIds ids;
  ClientLink l(250ms);
  auto cfg = fastTransport();
  cfg.RetryBackOffWaitMinimum = 400ms;  // longer than the call timeout
  l.transport->SetTimeoutConfig(cfg);
  std::atomic<int> reconnects{0};
  std::chrono::steady_clock::time_point reconnectedAt;
  l.client->SetOnReconnectedHandler([&] {
    reconnectedAt = std::chrono::steady_clock::now();
    reconnects++;
  });
  ASSERT_TRUE(l.client->Start(l.url()));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(l.client->SendRequest(heartbeat()));
  ASSERT_TRUE(l.server->WaitFrames(1, 2s));
  ASSERT_TRUE(l.server->Drop());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return reconnects == 1; }));
  // Nothing timed out while disconnected, and the call in flight was not sent again.
  EXPECT_EQ(l.countOf(l.cancels), 0u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(writtenIds(*l.server), (std::vector<std::string>{"1"}));
  // It times out a full period after the resumption; the queued calls follow in order.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return l.countOf(l.cancels) == 1; }));
  EXPECT_GE(l.cancelTimes[0] - reconnectedAt, 240ms);
  ASSERT_TRUE(l.server->WaitFrames(2, 2s));
  ASSERT_TRUE(l.server->Send(cs::ResultFrame("2", {{"currentTime", "2026-03-05T07:04:09Z"}})));
  ASSERT_TRUE(l.server->WaitFrames(3, 2s));
  EXPECT_EQ(writtenIds(*l.server), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(Dispatcher, CallsQueuedWhileDisconnectedAreSentAfterReconnection) {
  SequentialIds ids;
  ClientLink l(2s);
  auto cfg = fastTransport();
  cfg.RetryBackOffWaitMinimum = 200ms;
  l.transport->SetTimeoutConfig(cfg);
  ASSERT_TRUE(l.client->Start(l.url()));
  ASSERT_TRUE(l.server->WaitSessions(1, 2s));
  ASSERT_TRUE(l.server->Drop());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return l.dispatcher->IsPaused(); }));
  ASSERT_TRUE(l.client->SendRequest(heartbeat()));
  ASSERT_TRUE(l.client->SendRequest(heartbeat()));
  ASSERT_TRUE(l.server->WaitFrames(1, 3s));
  EXPECT_EQ(writtenIds(*l.server), (std::vector<std::string>{"1"}));
  EXPECT_EQ(l.countOf(l.cancels), 0u);
}

TEST(Dispatcher, WriteFailureCancelsWithInternalErrorAndTriesTheNextCall) {
  SequentialIds ids;
  auto transport = ws::NewClient();  // never connected
  auto state = std::make_shared<paktoj::ClientState>();
  paktoj::ClientDispatcher d(std::make_shared<paktoj::RequestQueue>(0), state);
  d.SetNetworkClient(transport);
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> cancels;
  d.SetOnRequestCanceled([&](const std::string& id, std::shared_ptr<const pakto::Request>, const pakto::Error& e) {
    std::lock_guard lk(mu);
    cancels.emplace_back(id, e.Code + ": " + e.Description);
  });
  paktoj::Endpoint ep(pakto10::Profiles(), pakto::DialectV10);
  d.Start();
  for (int i = 0; i < 2; i++) {
    auto call = ep.CreateCall(heartbeat());
    ASSERT_TRUE(call);
    ASSERT_TRUE(d.SendRequest({*call, *call->MarshalJSON()}));
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lk(mu);
    return cancels.size() == 2;
  }));
  const std::string why = "InternalError: client is currently not connected, cannot send data";
  EXPECT_EQ(cancels, (std::vector<std::pair<std::string, std::string>>{{"1", why}, {"2", why}}));
  EXPECT_FALSE(state->HasPendingRequest());
  d.Stop();
  EXPECT_FALSE(d.IsRunning());
}

TEST(Dispatcher, StartClearsAPauseAndPendingRecordLeftFromBeforeStop) {
  auto state = std::make_shared<paktoj::ClientState>();
  paktoj::ClientDispatcher d(std::make_shared<paktoj::RequestQueue>(0), state);
  EXPECT_FALSE(d.SendRequest({}));  // no network client
  d.SetNetworkClient(ws::NewClient());
  d.Start();
  state->AddPendingRequest("7", heartbeat());
  d.Pause();
  d.Stop();
  EXPECT_FALSE(d.IsRunning());
  d.Start();
  EXPECT_TRUE(d.IsRunning());
  EXPECT_FALSE(d.IsPaused());
  EXPECT_FALSE(state->HasPendingRequest());
  d.Start();  // a second Start keeps the one pump
  EXPECT_TRUE(d.IsRunning());
  d.Stop();
}

TEST(Dispatcher, DefaultQueueHoldsTenCalls) {
  ClientLink l(2s, 0, /*ownDispatcher=*/false);
  ASSERT_TRUE(l.client->Start(l.url()));
  for (int i = 0; i < 10; i++) ASSERT_TRUE(l.client->SendRequest(heartbeat())) << i;
  auto r = l.client->SendRequest(heartbeat());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "request queue is full, cannot push new element");
}

TEST(Dispatcher, ReceivedFramesThatCannotBeUsed) {
  SequentialIds ids;
  ClientLink l(150ms);
  auto errs = l.transport->Errors();
  ASSERT_TRUE(l.client->Start(l.url()));
  ASSERT_TRUE(l.client->SendRequest(heartbeat()));
  ASSERT_TRUE(l.server->WaitFrames(1, 2s));
  // Not an array; answers to calls that are not pending: no reply.
  ASSERT_TRUE(l.server->Send(R"({"currentTime":"2026-03-05T07:04:09Z"})"));
  auto e = errs->Pop(2s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text().rfind("handle failed: ", 0), 0u) << e->Text();
  ASSERT_TRUE(l.server->Send(cs::ResultFrame("99", json::object())));
  ASSERT_TRUE(l.server->Send(cs::ErrorFrame("98", "GenericError", "x")));
  // A call error with a code outside the table: answered, the call ends by its timeout.
  ASSERT_TRUE(l.server->Send(cs::ErrorFrame("1", "Oops", "x")));
  ASSERT_TRUE(l.server->WaitFrames(2, 2s));
  auto frames = framesJson(*l.server);
  EXPECT_EQ(frames[1], (json{4, "1", "GenericError",
                             "Key: 'CallError.ErrorCode' Error:Field validation for 'ErrorCode' failed on the 'errorCode' tag",
                             json::object()}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return l.countOf(l.cancels) == 1; }));
  EXPECT_EQ(l.cancels[0], (std::pair<std::string, std::string>{"1", "Request timed out"}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(l.server->FrameTexts().size(), 2u);
  std::lock_guard lk(l.mu);
  EXPECT_TRUE(l.results.empty());
  EXPECT_TRUE(l.errors.empty());
}

TEST(WaitingCallers, EachOutcomeReachesItsCallerOnce) {
  paktoj::WaitingCallers w;
  std::vector<std::string> got;
  auto cb = [&](const std::string& who) {
    return [&got, who](std::shared_ptr<const pakto::Response> conf, std::optional<pakto::Failure> err) {
      got.push_back(who + (err ? ":" + err->Text() : conf ? ":result" : ":none"));
    };
  };
  ASSERT_TRUE(w.Add("a", "Heartbeat", cb("A")));
  ASSERT_TRUE(w.Add("b", "StatusNotification", cb("B")));
  EXPECT_FALSE(w.Add("a", "Heartbeat", cb("A2")));  // one caller per id
  EXPECT_TRUE(w.Deliver("b", std::make_shared<pakto10::core::StatusNotificationConfirmation>(), std::nullopt));
  EXPECT_FALSE(w.Deliver("b", nullptr, pakto::Failure("late")));
  EXPECT_TRUE(w.Deliver("a", nullptr, pakto::Failure("Request timed out")));
  EXPECT_FALSE(w.Deliver("zz", nullptr, std::nullopt));
  ASSERT_TRUE(w.Add("c", "Heartbeat", cb("C")));
  auto all = w.TakeAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].action, "Heartbeat");
  EXPECT_EQ(w.Size(), 0u);
  EXPECT_EQ(got, (std::vector<std::string>{"B:result", "A:Request timed out"}));
}
