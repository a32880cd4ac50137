// Runs a compiled script set through the real loader: the command list of
// the catalog, labels resolved at load time, SYSTEM started at
// SYSTEM_START, and the control-flow and task commands working on it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/script_fixture.h"
#include "script/commands/flow_commands.h"
#include "script/loader.h"
#include "script/variables.h"

namespace qz {

// The files of the compiled set, by the names the loader asks for
// (loaded_set_files.cpp).
std::map<std::string, std::vector<uint8_t>> loaded_set_files();

namespace {

using namespace testing_support;

class LoadedSetTest : public MemorySetTest {
protected:
    void SetUp() override {
        files = loaded_set_files();
        MemorySetTest::SetUp();
    }
};

TEST_F(LoadedSetTest, SystemStartsTasksCallsAndLoops) {
    ASSERT_EQ(load_script_set(), 0);
    Task* sys = task_of(find_node(scheduler_state().task_root, "SYSTEM", kFindLeaf));
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->pc, 0);
    ASSERT_NE(sys->body, nullptr);
    // The constant jump target was resolved when the body was loaded.
    EXPECT_GE(sys->body->args[sys->body->arg_first[6]].length, kResolvedJumpFlag);

    frames(1);
    NamedNode* worker = find_node(scheduler_state().task_root, "worker", kFindLeaf);
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(worker->order_key, 5);
    EXPECT_EQ(task_of(worker)->local_int[0], 4);
    EXPECT_EQ(variable_store().read_int(1001, 0), 5);

    frames(1);  // the worker calls sub, which returns 9, and then waits
    Task* w = task_of(worker);
    EXPECT_EQ(w->call_depth, 0);
    EXPECT_EQ(w->script_no, 1);
    EXPECT_EQ(w->frame(1).in_int[0], 5);
    EXPECT_EQ(w->frame(0).out_int[0], 9);
    EXPECT_EQ(w->frame(0).return_index, 1);
    EXPECT_EQ(w->wait_frames, 1);

    frames(6);
    EXPECT_EQ(find_node(scheduler_state().task_root, "worker", kFindLeaf), nullptr);
    EXPECT_EQ(variable_store().read_int(1000, 0), 0);
    EXPECT_EQ(sys->pc, 8);  // waiting in "idle"
    EXPECT_EQ(sys->loop_depth, 0);
    EXPECT_GT(sys->wait_frames, 900);
    EXPECT_TRUE(default_reports().empty());

    const std::string json = task_tree_json();
    EXPECT_NE(json.find("\"path\": \"SYSTEM\""), std::string::npos);
    EXPECT_EQ(json.find("worker"), std::string::npos);
}

}  // namespace
}  // namespace qz
