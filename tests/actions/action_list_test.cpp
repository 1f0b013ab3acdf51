// SPDX-License-Identifier: MIT
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "tests/actions/actions_fixture.h"
#include "updater/actions.h"

namespace {

using Lines = std::vector<std::string>;

// An action that writes each call into a shared journal and fails where told.
class ScriptedAction : public Action {
 public:
  // The journal and the destruction counter are borrowed from the fixture and must outlive every
  // action, because the list is what deletes the actions.
  ScriptedAction(std::vector<std::string>* journal, int id, int* destroyed)
      : journal_(journal), id_(id), destroyed_(destroyed) {}
  // Each destruction is counted, so a test can check that dropping the list frees every appended
  // action exactly once.
  ~ScriptedAction() override { ++*destroyed_; }

  int Parse(char*) override { return OK; }
  int Prepare() override { return Record("P", prepare_rv); }
  int Execute() override { return Record("E", execute_rv); }
  // A nonzero rollback argument adds "!" to the entry, so a rolled-back finish of action 3 shows
  // as "F!3" and the journal gives the finishing order.
  int Finish(int rollback) override { return Record("F" + std::string(rollback ? "!" : ""), OK); }

  // Tests set these return codes before running a phase, to make that phase fail at a chosen
  // action.
  int prepare_rv = OK;
  int execute_rv = OK;

 private:
  int Record(const std::string& phase, int rv) {
    journal_->push_back(phase + std::to_string(id_));
    return rv;
  }
  std::vector<std::string>* journal_;
  int id_;
  int* destroyed_;
};

class ActionListTest : public ActionsTest {
 protected:
  // A list of `n` scripted actions, numbered from 1.
  std::vector<ScriptedAction*> Fill(int n) {
    std::vector<ScriptedAction*> actions;
    for (int i = 1; i <= n; i++) {
      auto action = std::make_unique<ScriptedAction>(&journal_, i, &destroyed_);
      // The raw pointer is kept before ownership moves into the list, and it stays valid only
      // until list_ is reset.
      actions.push_back(action.get());
      list_->Append(std::move(action));
    }
    return actions;
  }

  std::vector<std::string> journal_;
  int destroyed_ = 0;
  // It is held by unique_ptr so that a test can destroy the list partway through and then count
  // the destructions.
  std::unique_ptr<ActionList> list_ = std::make_unique<ActionList>();
};

TEST_F(ActionListTest, AppendLinksInOrder) {
  auto actions = Fill(3);
  EXPECT_EQ(list_->head, actions[0]);
  EXPECT_EQ(list_->tail, actions[2]);
  EXPECT_EQ(list_->count, 3);
  EXPECT_EQ(actions[0]->next, actions[1]);
  EXPECT_EQ(actions[1]->next, actions[2]);
  EXPECT_EQ(actions[2]->next, nullptr);
  list_.reset();
  EXPECT_EQ(destroyed_, 3);
}

TEST_F(ActionListTest, EmptyListFailsAtPrepare) {
  // An empty list is refused at Prepare with ERR_EMPTY_CONTENT and reports no progress at all.
  EXPECT_EQ(list_->Prepare(), ERR_EMPTY_CONTENT);
  EXPECT_EQ(RecordedProgress(), std::vector<float>{});
  EXPECT_EQ(log_.Lines(), Lines{"empty action list"});
}

TEST_F(ActionListTest, OneActionRunsThroughAllPhases) {
  Fill(1);
  ASSERT_EQ(list_->Prepare(), OK);
  ASSERT_EQ(list_->Execute(), OK);
  bool committed = list_->Finish(OK);
  EXPECT_EQ(journal_, (Lines{"P1", "E1", "F1"}));
  EXPECT_EQ(RecordedProgress(), (std::vector<float>{20.0f, 95.0f, 100.0f}));
  EXPECT_TRUE(committed);
}

TEST_F(ActionListTest, PrepareStopsAtFirstFailure) {
  auto actions = Fill(4);
  actions[2]->prepare_rv = ERR_READ;
  EXPECT_EQ(list_->Prepare(), ERR_READ);
  EXPECT_EQ(journal_, (Lines{"P1", "P2", "P3"}));
  // Prepare spreads 0 to 20 across the four actions: 20*1/4 = 5 after P1 and 20*2/4 = 10 after P2.
  // The failing P3 reports nothing.
  EXPECT_EQ(RecordedProgress(), (std::vector<float>{5.0f, 10.0f}));
  EXPECT_EQ(log_.Lines(), Lines{});
}

TEST_F(ActionListTest, CommitFinishesInListOrder) {
  Fill(3);
  ASSERT_EQ(list_->Prepare(), OK);
  ASSERT_EQ(list_->Execute(), OK);
  journal_.clear();
  ClearProgress();
  list_->Finish(OK);
  EXPECT_EQ(journal_, (Lines{"F1", "F2", "F3"}));
  ASSERT_EQ(RecordedProgress().size(), 3u);
  // Finish spreads 95 to 100 over three actions: 95 + 5/3 ≈ 96.67, then 98.33, then 100.
  EXPECT_FLOAT_EQ(RecordedProgress()[0], 96.666664f);
  EXPECT_FLOAT_EQ(RecordedProgress()[1], 98.333336f);
  EXPECT_EQ(RecordedProgress()[2], 100.0f);
}

TEST_F(ActionListTest, ExecuteFailureRollsBackEveryActionFromTheTail) {
  auto actions = Fill(3);
  actions[1]->execute_rv = ERR_WRITE;
  ASSERT_EQ(list_->Prepare(), OK);
  ClearProgress();
  int rv = list_->Execute();
  EXPECT_EQ(rv, ERR_WRITE);
  bool committed = list_->Finish(rv);
  // Rollback finishes every action from the tail, including the third one, whose Execute never
  // ran.
  EXPECT_EQ(journal_, (Lines{"P1", "P2", "P3", "E1", "E2", "F!3", "F!2", "F!1"}));
  ASSERT_EQ(RecordedProgress().size(), 4u);
  // Execute spreads 20 to 95 by cost, so after E1 of three equal costs the value is 20 + 75/3 =
  // 45. The failing E2 reports nothing.
  EXPECT_FLOAT_EQ(RecordedProgress()[0], 45.0f);
  EXPECT_FLOAT_EQ(RecordedProgress()[1], 96.666664f);
  EXPECT_FLOAT_EQ(RecordedProgress()[2], 98.333336f);
  EXPECT_EQ(RecordedProgress()[3], 100.0f);
  EXPECT_FALSE(committed);
  EXPECT_EQ(log_.Lines(), Lines{"### execution failed"});
}

TEST_F(ActionListTest, ZeroCostActionsHoldThePercentage) {
  auto actions = Fill(4);
  actions[0]->progress_cost = 0;
  actions[2]->progress_cost = 0;
  ASSERT_EQ(list_->Execute(), OK);
  // With costs 0, 1, 0, 1 the total is 2. A zero-cost action keeps the value unchanged: 20, then
  // 20 + 75*1/2 = 57.5, then 57.5 again, then 95.
  EXPECT_EQ(RecordedProgress(), (std::vector<float>{20.0f, 57.5f, 57.5f, 95.0f}));
}

TEST_F(ActionListTest, AllZeroCostsReport95) {
  auto actions = Fill(2);
  for (ScriptedAction* action : actions) action->progress_cost = 0;
  ASSERT_EQ(list_->Execute(), OK);
  list_->Finish(OK);
  // When every cost is zero, Execute reports 95 after each action. Finish still steps 97.5 and
  // then 100.
  EXPECT_EQ(RecordedProgress(), (std::vector<float>{95.0f, 95.0f, 97.5f, 100.0f}));
}

TEST_F(ActionListTest, AdoptedTextsLiveUntilTheListGoes) {
  // Under the address sanitizer a double free or a leak shows here.
  char* text = strdup("kept");
  // The list takes ownership of the malloc'd text. The text must still read "kept" after more
  // actions are appended, and it is freed only with the list.
  list_->AdoptText(UniqueMalloc<char>(text));
  Fill(1);
  EXPECT_STREQ(text, "kept");
  list_.reset();
  EXPECT_EQ(destroyed_, 1);
}

}  // namespace
