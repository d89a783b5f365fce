/*
 * Checks the transfer state inside the test process, with no program and no socket: the item and
 * message lists, their JSON and events, cancelling, and sending text. Tests change the state
 * through its methods, then read the events the fixture's sink recorded, or the packets left in
 * the queue of a link the fixture published. Since the take functions empty the record, many tests
 * call take_events once after their setup so that only the step under test is seen. Two tests put
 * a delaying sink in front of the recording one to force a chosen order between threads.
 */
#include "transfer/transfer_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/mutex.h"
#include "core/core_state.h"
#include "transfer_fixture.h"

namespace merovane {
namespace {

using testing_transfer::payload_text;
using testing_transfer::TransferFixture;

// Sets just what the list tests look at. The direction is "out" even for ids that begin with
// "in-", so the cancel tests show that the id alone is enough to treat an item as incoming.
TransferItem item(std::string id, ItemState state) {
  TransferItem i;
  i.id = std::move(id);
  i.dir = "out";
  i.name = "n";
  i.state = state;
  return i;
}

// Returns the ids in list order, which is newest first, copied under the lock.
std::vector<std::string> ids(TransferState& t) {
  MutexLock lock(t.items_mutex);
  std::vector<std::string> out;
  for (const auto& i : t.items) out.push_back(i.id);
  return out;
}

using TransferList = TransferFixture;

TEST_F(TransferList, ItemJsonHasSortedKeysAndNullsForAbsentFields) {
  TransferItem i = item("out-1-0", ItemState::Queued);
  i.at_ms = 7;
  EXPECT_EQ(json::to_string(to_json(i)),
            R"({"at_ms":7,"bytes":0,"bytes_done":0,"dir":"out","error":null,"files":0,"files_done":0,)"
            R"("id":"out-1-0","name":"n","path":null,"state":"queued"})");
  EXPECT_EQ(json::to_string(to_json(TextEntry{"in", "hi", 3})), R"({"at_ms":3,"dir":"in","text":"hi"})");
}

// Item events are written straight from the record: the bytes are those of
// the event object, for every state and whatever the texts hold.
TEST_F(TransferList, ItemEventTextIsTheEventObjectsText) {
  std::vector<TransferItem> cases;
  for (ItemState state : {ItemState::Queued, ItemState::Active, ItemState::Done, ItemState::Failed,
                          ItemState::Cancelled}) {
    cases.push_back(item("out-1700000000000-3", state));
  }
  // Holds what a hand-written JSON writer could get wrong: quotes, backslashes, control
  // characters, a DEL, a two-byte UTF-8 letter, and numbers up to UINT64_MAX, which a double
  // cannot hold exactly.
  TransferItem full{"in-b\"1\\", "in", "Ph\x01otos \xc3\xa9\x7f", UINT64_MAX, 2, UINT64_MAX - 1, 0,
                    ItemState::Active, "/home/u/Ph\notos\t(2)", "incomplete file \"7\"\r", UINT64_MAX, 5, true};
  cases.push_back(full);
  // The same record goes in three times: complete, without a path, and then with an empty name and
  // an empty error. An error that is present but empty must come out as "" and not as null.
  full.path.reset();
  cases.push_back(full);
  full.name.clear();
  full.error = "";
  cases.push_back(full);
  for (const TransferItem& i : cases) {
    const std::string expected = json::to_string(item_event(i));
    // The text starts non-empty to show that write_item_event appends to what is there and does
    // not overwrite it.
    std::string text = "TRANSFER ";
    write_item_event(text, i);
    EXPECT_EQ(text, "TRANSFER " + expected);
    const TransferEvent event = TransferEvent::of_item(i);
    EXPECT_EQ(event.text(), expected);
    EXPECT_EQ(json::to_string(json::Value(event)), expected);
  }
  // Events made as objects are written as they are.
  for (const json::Value& v : {link_event(true), message_event(TextEntry{"in", "a\"b", 1}), item_event(full)}) {
    // An event built from a JSON object has no item record behind it, so item() is null even when
    // the object describes an item.
    EXPECT_EQ(TransferEvent(v).text(), json::to_string(v));
    EXPECT_EQ(TransferEvent(v).item(), nullptr);
  }
}

TEST_F(TransferList, ItemJsonNamesEveryStateAsTheFrontEndKnowsIt) {
  const std::pair<ItemState, const char*> cases[] = {{ItemState::Queued, "queued"},
                                                      {ItemState::Active, "active"},
                                                      {ItemState::Done, "done"},
                                                      {ItemState::Failed, "failed"},
                                                      {ItemState::Cancelled, "cancelled"}};
  for (const auto& [state, text] : cases) {
    EXPECT_EQ(to_json(item("x", state)).find("state")->as_string(), text);
  }
}

TEST_F(TransferList, UpsertReplacesInPlaceAndEvictsTheOldestBeyondSixty) {
  core->transfer.upsert_item(item("a", ItemState::Queued));
  core->transfer.upsert_item(item("b", ItemState::Queued));
  // New items go to the front, so the list is b, a. Updating "a" must change it where it stands:
  // moving it to the front would give a, b.
  core->transfer.upsert_item(item("a", ItemState::Active));
  EXPECT_EQ(ids(core->transfer), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(take_item_states(), (std::vector<std::string>{"queued", "queued", "active"}));

  // With "a" and "b" this makes 61 items, one over the limit of 60. Age alone decides which one
  // goes.
  for (int n = 0; n < 59; ++n) core->transfer.upsert_item(item("x" + std::to_string(n), ItemState::Done));
  const auto list = ids(core->transfer);
  ASSERT_EQ(list.size(), 60u);
  EXPECT_EQ(list.front(), "x58");
  EXPECT_EQ(list.back(), "b");  // "a" was the oldest and went, though active
  take_events();
  // A late failure for an item that has left the list must neither raise an event nor bring the
  // item back.
  core->transfer.fail_item("a", Error("late"));
  EXPECT_TRUE(take_events().empty());
}

// Each thread has its own copy, false by default, so only a thread that sets it can be held;
// events from the others pass straight through.
thread_local bool held_thread = false;

// Holds the first event that a thread marked held_thread sends on its way to
// the front end (setting `held`) until `release` is set, 5 s at most.
void hold_first_event(CoreState& core, std::atomic<bool>& held, std::atomic<bool>& release) {
  // The recording sink is copied into the new one, so events still end up in the fixture's lists.
  // The two flags are captured by reference: no event may be raised after the test's locals are
  // gone.
  EventSink record = core.events;
  core.events = [&held, &release, record](UiEvent event) {
    // The order of the two conditions matters: an unmarked thread must not set `held`. exchange
    // then lets just the first event of the marked thread wait.
    if (held_thread && !held.exchange(true)) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    record(std::move(event));
  };
}

// Two threads change one item, and the first one's event is held up on its
// way to the front end until the second has made its change: the front end
// still ends with the item's true state.
TEST_F(TransferList, AnItemsLastEventCarriesItsTrueStateWhenChangesRace) {
  core->transfer.upsert_item(item("x", ItemState::Queued));
  std::atomic<bool> held{false};
  std::atomic<bool> second_made{false};
  hold_first_event(*core, held, second_made);
  std::thread first([&] {
    held_thread = true;
    core->transfer.change_item("x", [](TransferItem& i) { i.state = ItemState::Active; });
  });
  while (!held) std::this_thread::yield();
  // modify_item makes the change and hands back a copy without an event; report_item sends the
  // event later. If modify_item waited for the held event, the flag below would be set only after
  // the 5 s limit had freed the first thread.
  auto copy = core->transfer.modify_item("x", [](TransferItem& i) { i.state = ItemState::Failed; });
  // Set before report_item, so the first thread can go on even if the report has to wait its turn
  // behind the held event.
  second_made = true;
  core->transfer.report_item(*copy);
  first.join();
  // Only the last event is checked: whatever comes before it, "active" must not arrive after
  // "failed".
  EXPECT_EQ(take_item_states().back(), "failed");
}

// A front end that holds one event up holds up no other transfer thread:
// what they raise meanwhile waits and follows in the order it was raised.
TEST_F(TransferList, AnEventHeldUpByTheFrontEndHoldsUpNoOtherThread) {
  core->transfer.upsert_item(item("x", ItemState::Queued));
  take_events();
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  hold_first_event(*core, held, release);
  std::thread first([&] {
    held_thread = true;
    core->transfer.change_item("x", [](TransferItem& i) { i.state = ItemState::Active; });
  });
  while (!held) std::this_thread::yield();
  auto others = std::async(std::launch::async, [&] {
    core->transfer.change_item("x", [](TransferItem& i) { i.state = ItemState::Failed; });
    core->transfer.push_message("in", "hi");
    core->transfer.toast("Received x");
  });
  // Two seconds is well below the 5 s for which the sink holds an event, so threads that queue up
  // behind it are noticed. It is EXPECT and not ASSERT because leaving the test here would destroy
  // a std::thread that is still joinable, which ends the process.
  EXPECT_EQ(others.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  release = true;
  // Both threads must be finished before the events are read, since either of them may be the one
  // that delivers those that waited.
  first.join();
  others.wait();
  const auto events = take_events();
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e.find("kind")->as_string());
  EXPECT_EQ(kinds, (std::vector<std::string>{"item", "item", "message"}));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].find("item")->find("state")->as_string(), "active");
  EXPECT_EQ(events[1].find("item")->find("state")->as_string(), "failed");
  EXPECT_EQ(take_toasts(), std::vector<std::string>{"Received x"});
}

TEST_F(TransferList, ItemsLeavingTheListTakeTheirCancelFlagsAlong) {
  // The ids are sorted so that the comparison does not depend on the order in which the flags are
  // stored.
  const auto flag_ids = [&] {
    MutexLock lock(core->transfer.cancel_flags_mutex);
    std::vector<std::string> out;
    for (const auto& [id, flag] : core->transfer.cancel_flags) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  };
  for (ItemState state : {ItemState::Queued, ItemState::Active, ItemState::Done, ItemState::Failed, ItemState::Cancelled}) {
    const std::string id(item_state_text(state));
    core->transfer.upsert_item(item(id, state));
    (void)core->transfer.insert_cancel_flag(id);
  }
  core->transfer.clear_finished();
  EXPECT_EQ(flag_ids(), (std::vector<std::string>{"active", "queued"}));
  // Sixty new items fill the list completely and push out the queued and the active one, so no
  // flag may be left.
  for (int n = 0; n < 60; ++n) core->transfer.upsert_item(item("x" + std::to_string(n), ItemState::Done));
  EXPECT_EQ(flag_ids(), std::vector<std::string>{});  // pushed out, whatever their state
}

TEST_F(TransferList, ClearFinishedKeepsQueuedAndActiveInOrderWithoutEvents) {
  // Added in this order, the list reads cancelled, failed, active, done, queued from the front.
  // Dropping the finished three leaves active before queued.
  for (ItemState s : {ItemState::Queued, ItemState::Done, ItemState::Active, ItemState::Failed, ItemState::Cancelled}) {
    core->transfer.upsert_item(item("id-" + std::string(item_state_text(s)), s));
  }
  core->transfer.push_message("in", "hello");
  take_events();
  core->transfer.clear_finished();
  EXPECT_EQ(ids(core->transfer), (std::vector<std::string>{"id-active", "id-queued"}));
  EXPECT_TRUE(core->transfer.snapshot().find("messages")->as_array().empty());
  EXPECT_TRUE(take_events().empty());
}

TEST_F(TransferList, MessagesAreNewestFirstAndBounded) {
  // The texts are "0" to "60". The list drops the oldest, "0", so it runs from "60" down to "1",
  // while all 61 messages have raised their event.
  for (int n = 0; n < 61; ++n) core->transfer.push_message("out", std::to_string(n));
  const auto snap = core->transfer.snapshot();
  const auto& messages = snap.find("messages")->as_array();
  ASSERT_EQ(messages.size(), 60u);
  EXPECT_EQ(messages.front().find("text")->as_string(), "60");
  EXPECT_EQ(messages.back().find("text")->as_string(), "1");
  const auto events = take_events();
  ASSERT_EQ(events.size(), 61u);
  EXPECT_EQ(events[0].find("kind")->as_string(), "message");
}

TEST_F(TransferList, FailItemFormsSetTheirErrorTexts) {
  core->transfer.upsert_item(item("a", ItemState::Active));
  // This form builds the text from the file's name and leaves its path out. modify_item with a
  // change that does nothing serves below as a way to read a copy of the item.
  core->transfer.fail_item("a", OutgoingFile{"/x/y.bin", "y.bin", 3});
  EXPECT_EQ(*core->transfer.modify_item("a", [](TransferItem&) {})->error, "y.bin changed while sending");
  core->transfer.upsert_item(item("b", ItemState::Done));
  // An item that is already done can still be failed. Of a nested error only the outer message
  // reaches the item; the cause is left out.
  core->transfer.fail_item("b", Error("outer", Error("cause")));
  const auto b = core->transfer.modify_item("b", [](TransferItem&) {});
  EXPECT_EQ(b->state, ItemState::Failed);
  EXPECT_EQ(*b->error, "outer");
}

TEST_F(TransferList, SnapshotReportsConnectedOnlyWhileTheLinkRuns) {
  EXPECT_FALSE(core->transfer.snapshot().find("connected")->as_bool());
  auto rx = publish_link();
  EXPECT_EQ(json::to_string(core->transfer.snapshot()), R"({"connected":true,"items":[],"messages":[]})");
  // The link object is still in place; only the flag it shares with the fixture has changed. So
  // "connected" has to depend on the flag, not just on there being a link.
  running->store(false);
  EXPECT_FALSE(core->transfer.snapshot().find("connected")->as_bool());
}

using TransferCancel = TransferFixture;

TEST_F(TransferCancel, QueuedOutgoingBatchIsRemovedWithoutAPacket) {
  auto rx = publish_link();
  core->transfer.upsert_item(item("out-1-0", ItemState::Queued));
  auto flag = core->transfer.insert_cancel_flag("out-1-0");
  {
    // The lock is confined to this block so that it is released before cancel works on the same
    // queue.
    MutexLock lock(core->transfer.queue_mutex);
    core->transfer.queue.push_back(OutgoingJob{"out-1-0", {}, flag});
  }
  take_events();
  core->transfer.cancel("out-1-0");
  // The test, the job and the state share one flag, so the copy kept here shows what a sender
  // holding the job would see. No packet goes out because nothing of this batch was sent to the
  // phone.
  EXPECT_TRUE(flag->load());
  {
    MutexLock lock(core->transfer.queue_mutex);
    EXPECT_TRUE(core->transfer.queue.empty());
  }
  EXPECT_EQ(take_item_states(), std::vector<std::string>{"cancelled"});
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST_F(TransferCancel, BatchBeingSentOnlyGetsItsFlag) {
  core->transfer.upsert_item(item("out-1-0", ItemState::Active));
  auto flag = core->transfer.insert_cancel_flag("out-1-0");
  take_events();
  // The batch is not in the queue, so cancel only raises the flag. The item stays active and no
  // event is sent; reporting the end is left to whoever is sending the batch.
  core->transfer.cancel("out-1-0");
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(core->transfer.modify_item("out-1-0", [](TransferItem&) {})->state, ItemState::Active);
}

TEST_F(TransferCancel, IncomingItemTellsThePhoneEvenWhenTheLinkNoLongerRuns) {
  auto rx = publish_link();
  running->store(false);
  core->transfer.upsert_item(item("in-b7", ItemState::Active));
  core->transfer.upsert_item(item("in-b8", ItemState::Done));
  auto flag = core->transfer.insert_cancel_flag("in-b7");
  take_events();
  // The "in-" prefix is cut off to get the phone's own batch id, so "in-b7" is sent as "b7". The
  // finished "in-b8" is sent as well: the item's state does not decide whether the phone is told.
  core->transfer.cancel("in-b7");
  core->transfer.cancel("in-b8");
  EXPECT_TRUE(flag->load());
  auto p = rx.try_recv();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is(PacketKind::Cancel));
  EXPECT_EQ(payload_text(*p), R"({"batch":"b7"})");
  EXPECT_EQ(payload_text(*rx.try_recv()), R"({"batch":"b8"})");
  // The finished item is reported unchanged.
  EXPECT_EQ(take_item_states(), (std::vector<std::string>{"cancelled", "done"}));
}

TEST_F(TransferCancel, FullQueueDropsThePacketButStillCancels) {
  auto rx = publish_link(1);
  {
    // The Ping takes the only slot of the queue, so the cancel packet has no room.
    MutexLock lock(core->transfer.link_mutex);
    ASSERT_EQ(core->transfer.link->tx.try_send(Packet::make(PacketKind::Ping, {})), SendStatus::Sent);
  }
  core->transfer.upsert_item(item("in-z", ItemState::Active));
  take_events();
  const auto start = mono_now();
  core->transfer.cancel("in-z");
  // cancel must not wait for room as send_text does, which keeps trying for five seconds. The
  // packet is given up and the item is cancelled all the same; the one packet left in the queue is
  // the Ping.
  EXPECT_LT(mono_now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(take_item_states(), std::vector<std::string>{"cancelled"});
  EXPECT_EQ(rx.len(), 1u);
}

TEST_F(TransferCancel, UnknownIdChangesNothing) {
  // This id is in the list, but its batch is finished, is not queued and has no flag. The other id
  // is not known at all. Neither may raise an event.
  core->transfer.upsert_item(item("out-9-9", ItemState::Done));
  take_events();
  core->transfer.cancel("out-9-9");
  core->transfer.cancel("nothing");
  EXPECT_TRUE(take_events().empty());
}

using SendText = TransferFixture;

TEST_F(SendText, SendsAndRecordsTheTrimmedText) {
  auto rx = publish_link();
  // U+3000 is the ideographic space, three bytes in UTF-8, so trimming has to go by characters and
  // not just by ASCII blanks. The blank inside the text stays.
  ASSERT_TRUE(core->transfer.send_text(" \u3000 hi there \n").ok());
  auto p = rx.try_recv();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is(PacketKind::Text));
  EXPECT_EQ(payload_text(*p), R"({"text":"hi there"})");
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].find("message")->find("text")->as_string(), "hi there");
  EXPECT_EQ(events[0].find("message")->find("dir")->as_string(), "out");
}

TEST_F(SendText, RefusalCodes) {
  // No link exists yet, so "empty" shows that the text is checked before the link. Text made only
  // of blanks counts as empty because it is trimmed first.
  EXPECT_EQ(core->transfer.send_text("  ").error().message(), "empty");
  EXPECT_EQ(core->transfer.send_text("").error().message(), "empty");
  const auto start = mono_now();
  // Without a link the refusal comes at once; the five-second wait applies only to a queue that
  // exists but is full.
  EXPECT_EQ(core->transfer.send_text("x").error().message(), "not_connected");
  EXPECT_LT(mono_now() - start, std::chrono::milliseconds(100));
  {
    auto rx = publish_link();
    rx.close();  // the writer has stopped
    EXPECT_EQ(core->transfer.send_text("x").error().message(), "send_failed");
  }
  EXPECT_TRUE(take_events().empty());
}

// The pages translate the texts; callers in the program branch on the codes.
TEST_F(SendText, RefusalsCarryTheConditionTheirCallersBranchOn) {
  EXPECT_TRUE(core->transfer.send_text("").error().is(ErrorCode::InvalidArgument));
  EXPECT_TRUE(core->transfer.send_text("x").error().is(ErrorCode::Unavailable));
  auto rx = publish_link();
  rx.close();
  // A link whose queue is closed counts as TimedOut, not as Unavailable, which stands for having
  // no link at all.
  EXPECT_TRUE(core->transfer.send_text("x").error().is(ErrorCode::TimedOut));
}

TEST_F(SendText, GivesUpAfterFiveSecondsOnAFullQueue) {
  auto rx = publish_link(1);
  {
    MutexLock lock(core->transfer.link_mutex);
    ASSERT_EQ(core->transfer.link->tx.try_send(Packet::make(PacketKind::Ping, {})), SendStatus::Sent);
  }
  const auto start = mono_now();
  EXPECT_EQ(core->transfer.send_text("x").error().message(), "send_failed");
  // The bound lies a little under the five seconds so that small timing differences do not fail
  // the test. Nothing reads `rx`, so the Ping holds the only slot throughout, and the unsent text
  // is not recorded as a message.
  EXPECT_GE(mono_now() - start, std::chrono::milliseconds(4900));
  EXPECT_TRUE(take_events().empty());
}

}  // namespace
}  // namespace merovane
