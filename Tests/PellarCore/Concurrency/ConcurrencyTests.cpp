/*
 * Exercises the small locking and lifetime helpers: flags kept by id, values behind a lock, a
 * shared model slot and a weak reference. The JSON tests compare a locked record with a plain
 * twin, so the lock must leave no trace in the encoded form. The threading test overlaps writers
 * on one value, while the lifetime tests drop an object and then look through what still refers to
 * it.
 */
#include "PellarCore/Concurrency/Concurrency.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {
TEST(EarlyStopActor, FlagsLiveUntilRemoved) {
    EarlyStopActor actor;
    const auto id = UUID::random();
    EXPECT_FALSE(actor.get(id));
    EXPECT_EQ(actor.remove(id), std::nullopt);
    actor.set(false, id);
    actor.set(true, id);
    EXPECT_TRUE(actor.get(id));
    EXPECT_FALSE(actor.get(UUID::random()));
    EXPECT_EQ(actor.remove(id), std::optional<bool>(true));
    EXPECT_FALSE(actor.get(id));
    EXPECT_EQ(actor.remove(id), std::nullopt);
}

// A late stop request must not recreate an entry after its owner removed it, so setIfPresent
// reports false and the final remove still finds nothing.
TEST(EarlyStopActor, SetIfPresentNeverBringsBackARemovedFlag) {
    EarlyStopActor actor;
    const auto id = UUID::random();
    actor.set(false, id);
    EXPECT_TRUE(actor.setIfPresent(true, id));
    EXPECT_TRUE(actor.get(id));
    actor.remove(id);
    EXPECT_FALSE(actor.setIfPresent(true, id));
    EXPECT_EQ(actor.remove(id), std::nullopt);
}

struct Record {
    std::string text;
    std::vector<int> segments;
};
void to_json(nlohmann::ordered_json& j, const Record& r) { j = {{"text", r.text}, {"segments", r.segments}}; }

struct LockedRecord {
    PropertyLock<std::string> text;
    PropertyLock<std::vector<int>> segments;
};
// The fields go in the same order as in Record, because ordered_json keeps insertion order and the
// test compares the dumped text.
void to_json(nlohmann::ordered_json& j, const LockedRecord& r) { j = {{"text", r.text}, {"segments", r.segments}}; }
void from_json(const nlohmann::ordered_json& j, LockedRecord& r) {
    j.at("text").get_to(r.text);
    j.at("segments").get_to(r.segments);
}

TEST(PropertyLock, EncodesAsTheBareValue) {
    LockedRecord locked;
    locked.text = "hello";
    locked.segments = std::vector<int>{1, 2};
    const nlohmann::ordered_json plain = Record{"hello", {1, 2}};
    const nlohmann::ordered_json encoded = locked;
    EXPECT_EQ(encoded.dump(), plain.dump());
    const auto decoded = plain.get<LockedRecord>();
    EXPECT_EQ(decoded.text.get(), "hello");
    EXPECT_EQ(nlohmann::ordered_json(decoded).dump(), plain.dump());
    EXPECT_THROW(nlohmann::ordered_json::parse(R"({"text":1,"segments":[]})").get<LockedRecord>(),
                 nlohmann::json::exception);
}

// Four threads append 2000 items each, so a lost update would leave fewer than 8000. If the
// throwing body left the lock held, the next withLock would not return 7.
TEST(PropertyLock, OverlappingChangesLoseNothingAndAThrowReleasesTheLock) {
    PropertyLock<std::vector<int>> values;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) values.modify([&](std::vector<int>& v) { v.push_back(i); });
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(values.get().size(), 8000u);

    UnfairLock lock;
    EXPECT_THROW(lock.withLock([]() -> int { throw std::runtime_error("body"); }), std::runtime_error);
    EXPECT_EQ(lock.withLock([] { return 7; }), 7);
}

TEST(Protected, CopiesShareOneValueAndReadersKeepTheirReference) {
    Protected<std::shared_ptr<int>> model;
    EXPECT_EQ(model.get(), nullptr);
    Protected<std::shared_ptr<int>> copy = model;
    model.set(std::make_shared<int>(1));
    // The copied shared_ptr keeps the integer alive after the slot is cleared through the other
    // handle.
    const auto held = copy.get();  // a reader in flight
    ASSERT_NE(held, nullptr);
    copy.set(nullptr);  // an unload meanwhile
    EXPECT_EQ(*held, 1);
    EXPECT_EQ(model.get(), nullptr);
}

TEST(WeakSendableWrapper, ReadsNothingOnceTheObjectIsGone) {
    auto object = std::make_shared<int>(3);
    WeakSendableWrapper<int> wrapper(object);
    EXPECT_EQ(*wrapper.value(), 3);
    object.reset();
    EXPECT_EQ(wrapper.value(), nullptr);
}

TEST(ConcurrencyUtilities, CountsTheProcessorsThisProcessMayUse) {
    const int count = ConcurrencyUtilities::activeProcessorCount();
    EXPECT_GE(count, 1);
    EXPECT_LE(count, static_cast<int>(std::thread::hardware_concurrency()));
}
}  // namespace
