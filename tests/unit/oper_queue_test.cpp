// The per-group operation queues: serial numbers, removal, the full queue and many threads.
#include "wireless/oper_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/device_tables.h"
#include "core/log.h"
#include "failing_new.h"
#include "tables_fixture.h"
#include "test_support.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

class OperQueueTest : public testing_support::TablesFixture {
 protected:

  static OperCommand Entry(uint8_t marker, int32_t wait_ack = 0) {
    OperCommand e{};
    e.Command = 0x07;
    e.DeviceType = 3;
    e.DeviceIndex = marker;
    e.BusAddress = static_cast<uint8_t>(0xE0 + (marker & 0x0F));
    e.WaitAck = wait_ack;
    e.DataLen = 2;
    e.Data[0] = marker;
    e.Data[1] = 0xFF;
    return e;
  }

  // Pushes and returns the serial number given.
  static uint32_t Push(uint8_t group, uint8_t marker, int32_t wait_ack = 0) {
    OperCommand e = Entry(marker, wait_ack);
    EXPECT_EQ(PushOperCommand(group, &e), 0);
    return e.SerialNo;
  }

  std::vector<std::string> PdjMessages() const { return testing_support::PdjMessages(dir_.path()); }

};

TEST_F(OperQueueTest, PushCopiesTheEntryAndWritesBackSerialStateAndEvent) {
  OperCommand e = Entry(9, 1);
  e.State = 77;
  ASSERT_EQ(PushOperCommand(2, &e), 0);
  EXPECT_EQ(e.SerialNo, 1u);
  EXPECT_EQ(e.State, kStateQueued);
  ASSERT_NE(e.Event, nullptr);
  EXPECT_EQ(plat::EventsOpen(), events_before_ + 1);
  EXPECT_EQ(plat::EventWait(e.Event, 0), plat::kWaitTimedOut);  // created not signalled

  const OperQueue* q = QueueOf(2);
  ASSERT_EQ(q->Length, 1);
  const OperCommand& slot = q->Slots[0];
  EXPECT_EQ(slot.SerialNo, 1u);
  EXPECT_EQ(slot.State, kStateQueued);
  EXPECT_EQ(slot.Event, e.Event);
  EXPECT_EQ(slot.DeviceIndex, 9);
  EXPECT_EQ(slot.BusAddress, 0xE9);
  EXPECT_EQ(slot.WaitAck, 1);
  EXPECT_EQ(slot.DataLen, 2);
  EXPECT_EQ(slot.Data[0], 9);
  EXPECT_EQ(slot.Data[1], 0xFF);
}

// An entry holds an event only while a handler waits on it. An entry nobody waits for may stay
// queued as long as its controller is away, so an event of its own would be a handle held
// that long for nothing, one more with every call until the queue is full.
TEST_F(OperQueueTest, OnlyAnEntryWhoseHandlerWaitsHasAnEvent) {
  struct Case {
    const char* name;
    int32_t wait_ack;
    bool event;
  };
  const Case cases[] = {
      {"a handler waits", kHandlerWaits, true},
      {"nobody waits", 0, false},
      {"nobody waits (another value)", 2, false},
      {"nobody waits (negative)", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperCommand e = Entry(5, c.wait_ack);
    ASSERT_EQ(PushOperCommand(1, &e), 0);
    EXPECT_EQ(e.Event != nullptr, c.event);
    EXPECT_EQ(QueueOf(1)->Slots[QueueOf(1)->Length - 1].Event, e.Event);
    EXPECT_EQ(plat::EventsOpen(), events_before_ + (c.event ? 1 : 0));
    int32_t state = -1;
    EXPECT_EQ(PopupOperCommand(1, e.SerialNo, &state), kPopupRemoved);
    EXPECT_EQ(state, kStateQueued);
    EXPECT_EQ(plat::EventsOpen(), events_before_);
  }

  // A controller away: the calls of a group whose screens do not answer pile up to one short of
  // a full queue, and not one of them holds a handle.
  for (int i = 1; i < kQueueSlots; ++i) Push(4, static_cast<uint8_t>(i));
  ASSERT_EQ(QueueOf(4)->Length, kQueueSlots - 1);
  EXPECT_EQ(plat::EventsOpen(), events_before_);
  const uint32_t waiting = Push(4, 0, kHandlerWaits);
  EXPECT_EQ(plat::EventsOpen(), events_before_ + 1);
  int32_t state = -1;
  EXPECT_EQ(PopupOperCommand(4, waiting, &state), kPopupRemoved);
  EXPECT_EQ(plat::EventsOpen(), events_before_);
}

// Only a waiting entry needs its event made: when none can be (memory has run out), that push
// fails with its line and queues nothing, while an entry nobody waits for is queued all the same.
TEST_F(OperQueueTest, AnEventThatCannotBeMadeFailsOnlyAWaitingPush) {
  OperCommand waits = Entry(1, kHandlerWaits);
  testing_support::FailAllocationAfter(0);
  const int refused = PushOperCommand(3, &waits);
  const bool failed = testing_support::AllocationFailed();
  testing_support::FailAllocationAfter(-1);
  ASSERT_TRUE(failed);
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(waits.Event, nullptr);
  EXPECT_EQ(QueueOf(3)->Length, 0);
  EXPECT_EQ(QueueOf(3)->SerialCounter, 0u);

  OperCommand nobody = Entry(2, 0);
  testing_support::FailAllocationAfter(0);
  const int queued = PushOperCommand(3, &nobody);
  testing_support::FailAllocationAfter(-1);
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(nobody.SerialNo, 1u);
  EXPECT_EQ(QueueOf(3)->Length, 1);
  EXPECT_EQ(plat::EventsOpen(), events_before_);

  const std::vector<std::string> lines = PdjMessages();
  ASSERT_EQ(lines.size(), 1u);
  const std::string line = "[PushOperCommand]创建事件失败，设备操作命令不进入第[3]组队列";
  EXPECT_EQ(lines[0].substr(0, line.size()), line);
}

TEST_F(OperQueueTest, SerialNumbersCountPerGroupAndSkipZero) {
  EXPECT_EQ(Push(1, 1), 1u);
  EXPECT_EQ(Push(1, 2), 2u);
  EXPECT_EQ(Push(3, 3), 1u);  // another group counts for itself
  EXPECT_EQ(Push(1, 4), 3u);
  EXPECT_EQ(QueueOf(1)->Length, 3);
  EXPECT_EQ(QueueOf(3)->Length, 1);
  EXPECT_EQ(QueueOf(2)->Length, 0);

  QueueOf(4)->SerialCounter = 0xFFFFFFFEu;
  EXPECT_EQ(Push(4, 1), 0xFFFFFFFFu);
  EXPECT_EQ(Push(4, 2), 1u);  // after 0xFFFFFFFF comes 1, never 0
  EXPECT_EQ(Push(4, 3), 2u);
}

TEST_F(OperQueueTest, GroupOutsideOneToFourIsRefused) {
  for (uint8_t group : {0, 5, 255}) {
    OperCommand e = Entry(1);
    e.SerialNo = 1234;
    e.State = 9;
    EXPECT_EQ(PushOperCommand(group, &e), -1);
    EXPECT_EQ(e.SerialNo, 1234u);
    EXPECT_EQ(e.State, 9);
    EXPECT_EQ(e.Event, nullptr);
    int32_t state = -1;
    PopupOperCommand(group, 1, &state);
    EXPECT_EQ(state, -1);
  }
  EXPECT_EQ(plat::EventsOpen(), events_before_);
  for (int g = 1; g <= kGroupCount; ++g) {
    EXPECT_EQ(QueueOf(g)->Length, 0);
    EXPECT_EQ(QueueOf(g)->SerialCounter, 0u);
  }
}

TEST_F(OperQueueTest, RemovingAMissingSerialChangesNothing) {
  // Entries with waiting handlers, so that their events show that none was closed.
  Push(1, 1, kHandlerWaits);
  Push(1, 2, kHandlerWaits);
  Push(2, 3, kHandlerWaits);  // serial 1 of group 2 must not be found through group 1
  for (uint32_t serial : {0u, 3u, 99u}) {
    int32_t state = -1;
    PopupOperCommand(1, serial, &state);
    EXPECT_EQ(state, -1) << serial;
  }
  int32_t state = -1;
  PopupOperCommand(3, 1, &state);
  EXPECT_EQ(state, -1);
  EXPECT_EQ(QueueOf(1)->Length, 2);
  EXPECT_EQ(QueueOf(2)->Length, 1);
  EXPECT_EQ(plat::EventsOpen(), events_before_ + 3);
}

TEST_F(OperQueueTest, RemovingTheFirstOfThreeKeepsOrderAndClosesItsEvent) {
  const uint32_t s1 = Push(1, 11, kHandlerWaits);
  const uint32_t s2 = Push(1, 22, kHandlerWaits);
  const uint32_t s3 = Push(1, 33, kHandlerWaits);
  ASSERT_EQ(plat::EventsOpen(), events_before_ + 3);
  int32_t state = -1;
  PopupOperCommand(1, s1, &state);
  EXPECT_EQ(state, kStateQueued);
  EXPECT_EQ(plat::EventsOpen(), events_before_ + 2);
  const OperQueue* q = QueueOf(1);
  ASSERT_EQ(q->Length, 2);
  EXPECT_EQ(q->Slots[0].SerialNo, s2);
  EXPECT_EQ(q->Slots[0].Data[0], 22);
  EXPECT_EQ(q->Slots[1].SerialNo, s3);
  EXPECT_EQ(q->Slots[1].Data[0], 33);

  // And from the middle and the end.
  const uint32_t s4 = Push(1, 44);
  PopupOperCommand(1, s3, &state);
  ASSERT_EQ(q->Length, 2);
  EXPECT_EQ(q->Slots[0].SerialNo, s2);
  EXPECT_EQ(q->Slots[1].SerialNo, s4);
  PopupOperCommand(1, s4, &state);
  ASSERT_EQ(q->Length, 1);
  EXPECT_EQ(q->Slots[0].SerialNo, s2);
}

TEST_F(OperQueueTest, RemovalReportsTheEntryState) {
  const uint8_t states[] = {kStateAnswered, kStateQueued, kStateSent, kStateSendFailed};
  for (uint8_t s : states) {
    const uint32_t serial = Push(1, s);
    {
      // What reply matching and the link do, under the group's lock.
      std::lock_guard<plat::Lock> guard(QueueOf(1)->Lock);
      QueueOf(1)->Slots[QueueOf(1)->Length - 1].State = s;
    }
    int32_t state = -1;
    PopupOperCommand(1, serial, &state);
    EXPECT_EQ(state, s);
  }
  EXPECT_EQ(QueueOf(1)->Length, 0);
}

TEST_F(OperQueueTest, LogLinesAtLevelOne) {
  Push(1, 1);  // level 0: nothing
  DeviceTables.LogLevel = 1;
  const uint32_t s2 = Push(1, 2);
  Push(1, 3);
  int32_t state = -1;
  {
    std::lock_guard<plat::Lock> guard(QueueOf(1)->Lock);
    QueueOf(1)->Slots[1].State = kStateSendFailed;
  }
  PopupOperCommand(1, s2, &state);
  PopupOperCommand(1, 77, &state);  // not found: no line
  const std::vector<std::string> expected = {
      "[PushOperCommand]设备操作命令进入第[1]组队列，队列长度[2]，队列流水号[2]",
      "[PushOperCommand]设备操作命令进入第[1]组队列，队列长度[3]，队列流水号[3]",
      "[PopupOperCommand]弹出设备操作队列，组号[1]，队列流水号[2]，队列长度[3]，"
      "队列当前位置[1]，处理状态[250]",
  };
  EXPECT_EQ(PdjMessages(), expected);
}

// A dropped entry keeps the State it had (an answered one reports 0) until its handler
// collects it; a later drop forgets the uncollected ones, whose handlers then close their own
// events, and never closes an event twice.
TEST_F(OperQueueTest, DroppedEntriesReportTheirStateUntilTheNextDrop) {
  // Fills group 2's queue to its last slot with entries nobody waits for.
  auto fill = [] {
    for (int i = 0; i < kQueueSlots && QueueOf(2)->Length < kQueueSlots; ++i) {
      OperCommand e = Entry(0, 0);
      ASSERT_EQ(PushOperCommand(2, &e), 0);
    }
  };
  OperCommand answered = Entry(1, 1);
  OperCommand sent = Entry(2, 1);
  OperCommand late = Entry(3, 1);
  ASSERT_EQ(PushOperCommand(2, &answered), 0);
  ASSERT_EQ(PushOperCommand(2, &sent), 0);
  ASSERT_EQ(PushOperCommand(2, &late), 0);
  {
    std::lock_guard<plat::Lock> guard(QueueOf(2)->Lock);
    QueueOf(2)->Slots[0].State = kStateAnswered;
    QueueOf(2)->Slots[1].State = kStateSent;
  }
  fill();
  OperCommand trigger = Entry(4, 0);
  ASSERT_EQ(PushOperCommand(2, &trigger), 0);  // drops the 200
  int32_t state = -1;
  EXPECT_EQ(PopupOperCommand(2, answered.SerialNo, &state), kPopupDropped);
  EXPECT_EQ(state, kStateAnswered);
  EXPECT_EQ(PopupOperCommand(2, sent.SerialNo, &state), kPopupDropped);
  EXPECT_EQ(state, kStateSent);
  EXPECT_EQ(PopupOperCommand(1, late.SerialNo, &state), kPopupNotFound);  // another group's

  // `late` is not collected before the next drop.
  fill();
  OperCommand again = Entry(5, 0);
  ASSERT_EQ(PushOperCommand(2, &again), 0);
  state = -1;
  EXPECT_EQ(PopupOperCommand(2, late.SerialNo, &state), kPopupNotFound);
  EXPECT_EQ(state, -1);
  plat::EventClose(late.Event);  // what its handler does when it finds nothing
}

TEST_F(OperQueueTest, FullQueueIsEmptiedAndWaitingEntriesSignalled) {
  std::vector<OperCommand> pushed;
  for (int i = 0; i < kQueueSlots; ++i) {
    OperCommand e = Entry(static_cast<uint8_t>(i), i % 2 == 0 ? 1 : 0);
    ASSERT_EQ(PushOperCommand(1, &e), 0);
    pushed.push_back(e);
  }
  Push(2, 1, kHandlerWaits);  // another group is not affected
  ASSERT_EQ(QueueOf(1)->Length, kQueueSlots);
  ASSERT_EQ(plat::EventsOpen(), events_before_ + kQueueSlots / 2 + 1);

  const uint32_t next = Push(1, 0xAA, kHandlerWaits);
  EXPECT_EQ(next, static_cast<uint32_t>(kQueueSlots + 1));  // the count goes on
  ASSERT_EQ(QueueOf(1)->Length, 1);
  EXPECT_EQ(QueueOf(1)->Slots[0].SerialNo, next);
  EXPECT_EQ(QueueOf(1)->Slots[0].Data[0], 0xAA);
  EXPECT_EQ(QueueOf(2)->Length, 1);
  // The 100 waiting entries' events stay open for their handlers, beside the new entry's and
  // group 2's.
  EXPECT_EQ(plat::EventsOpen(), events_before_ + kQueueSlots / 2 + 1 + 1);

  // Each waiting handler wakes at once and collects its entry's last State once; that closes
  // its event.
  for (const OperCommand& e : pushed) {
    if (e.WaitAck != 1) continue;
    ASSERT_EQ(plat::EventWait(e.Event, 0), plat::kWaitSignalled) << e.SerialNo;
    int32_t state = -1;
    EXPECT_EQ(PopupOperCommand(1, e.SerialNo, &state), kPopupDropped);
    EXPECT_EQ(state, kStateQueued);
    state = -1;
    EXPECT_EQ(PopupOperCommand(1, e.SerialNo, &state), kPopupNotFound);
    EXPECT_EQ(state, -1);
  }
  EXPECT_EQ(plat::EventsOpen(), events_before_ + 2);

  // The line is written at every level, here 0.
  const std::vector<std::string> expected = {
      "[PushOperCommand]第[1]组队列已满，丢弃[200]个设备操作命令"};
  EXPECT_EQ(PdjMessages(), expected);
}

// A delivery takes the oldest queued entry for its write (state 3, passed over by the next
// delivery) and settles the write: sent, queued again in its place, or failed with its waiting
// handler woken. An entry its handler removed meanwhile, or one no longer being written, is
// left alone.
TEST_F(OperQueueTest, WritesAreTakenAndSettled) {
  struct Case {
    const char* name;
    int32_t wait_ack;
    WriteOutcome outcome;
    uint8_t state;
    bool signalled;
  };
  const Case cases[] = {
      {"sent", kHandlerWaits, WriteOutcome::kSent, kStateSent, false},
      {"not taken by the line", kHandlerWaits, WriteOutcome::kNotTaken, kStateQueued, false},
      {"not taken, nobody waits", 0, WriteOutcome::kNotTaken, kStateQueued, false},
      {"failed, a handler waits", kHandlerWaits, WriteOutcome::kFailed, kStateSendFailed, true},
      {"failed, nobody waits", 0, WriteOutcome::kFailed, kStateSendFailed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t first = Push(2, 1, c.wait_ack);
    const uint32_t second = Push(2, 2, c.wait_ack);
    TakenEntry taken{};
    ASSERT_TRUE(TakeForWriting(2, &taken));
    EXPECT_EQ(taken.SerialNo, first);
    EXPECT_EQ(taken.Position, 0);
    EXPECT_EQ(taken.QueueLength, 2);
    ASSERT_EQ(taken.Count, 2);
    EXPECT_EQ(taken.Data[0], 1);
    OperQueue& q = DeviceTables.Queues[1];
    EXPECT_EQ(q.Slots[0].State, kStateWriting);
    // The next delivery takes the next entry; then none is left to take.
    TakenEntry next{};
    ASSERT_TRUE(TakeForWriting(2, &next));
    EXPECT_EQ(next.SerialNo, second);
    EXPECT_FALSE(HasQueuedEntry(2));
    EXPECT_FALSE(TakeForWriting(2, &next));

    SettleWrite(2, first, c.outcome);
    EXPECT_EQ(q.Slots[0].State, c.state);
    EXPECT_EQ(plat::EventWait(q.Slots[0].Event, 0) == plat::kWaitSignalled, c.signalled);
    EXPECT_EQ(HasQueuedEntry(2), c.state == kStateQueued);
    // Settled once: a second settling changes nothing.
    SettleWrite(2, first, WriteOutcome::kFailed);
    EXPECT_EQ(q.Slots[0].State, c.state);

    // The second entry's handler gave up during the write: its settling finds nothing.
    int32_t state = -1;
    EXPECT_EQ(PopupOperCommand(2, second, &state), kPopupRemoved);
    EXPECT_EQ(state, kStateWriting);
    SettleWrite(2, second, WriteOutcome::kSent);
    EXPECT_EQ(q.Length, 1);
    EXPECT_EQ(PopupOperCommand(2, first, &state), kPopupRemoved);
    EXPECT_EQ(q.Length, 0);
  }
  SettleWrite(5, 1, WriteOutcome::kSent);  // no such group: nothing touched
  TakenEntry none{};
  EXPECT_FALSE(TakeForWriting(0, &none));
  EXPECT_FALSE(HasQueuedEntry(9));
}

// A full queue dropping an entry that is being written reports it to its handler as not
// answered: the state it had, 3.
TEST_F(OperQueueTest, AnEntryDroppedWhileBeingWrittenIsNotAnswered) {
  const uint32_t writing = Push(3, 1, kHandlerWaits);
  TakenEntry taken{};
  ASSERT_TRUE(TakeForWriting(3, &taken));
  for (int i = 1; i < kQueueSlots; ++i) Push(3, 2);
  Push(3, 3);  // the queue is full: everything is dropped first
  int32_t state = -1;
  EXPECT_EQ(PopupOperCommand(3, writing, &state), kPopupDropped);
  EXPECT_EQ(state, kStateWriting);
  SettleWrite(3, writing, WriteOutcome::kSent);
  EXPECT_EQ(DeviceTables.Queues[2].Length, 1);
  EXPECT_EQ(DeviceTables.Queues[2].Slots[0].State, kStateQueued);
}

TEST_F(OperQueueTest, ManyThreadsPushAndPopOneGroup) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  constexpr int kBatch = 5;  // at most 8 x 5 entries at once: far from a full queue
  std::vector<std::vector<uint32_t>> serials(kThreads);
  std::vector<int> lost(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &serials, &lost] {
      for (int round = 0; round < kRounds; ++round) {
        uint32_t mine[kBatch];
        for (int i = 0; i < kBatch; ++i) {
          OperCommand e = Entry(static_cast<uint8_t>(t));
          if (PushOperCommand(3, &e) != 0) ++lost[t];
          mine[i] = e.SerialNo;
          serials[t].push_back(e.SerialNo);
        }
        // Removed in another order than pushed, so that moves in the middle happen too.
        for (int i = kBatch - 1; i >= 0; --i) {
          int32_t state = -1;
          PopupOperCommand(3, mine[i], &state);
          if (state != kStateQueued) ++lost[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<uint32_t> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(lost[t], 0) << "thread " << t;
    all.insert(serials[t].begin(), serials[t].end());
  }
  constexpr uint32_t kTotal = kThreads * kRounds * kBatch;
  EXPECT_EQ(all.size(), kTotal);  // unique
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), kTotal);  // and without gaps
  EXPECT_EQ(QueueOf(3)->Length, 0);
  EXPECT_EQ(QueueOf(3)->SerialCounter, kTotal);
  EXPECT_EQ(plat::EventsOpen(), events_before_);
}

}  // namespace
