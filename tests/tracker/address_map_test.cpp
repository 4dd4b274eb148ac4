// AddressMap against a plain reference model, its growth steps, chain
// order, and refused memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "support/bucket_primes.h"
#include "tracker/address_map.h"

using korvane::tracker::AddressMap;
using korvane::tracker::PrimeFor;

namespace {

// Heap memory that counts live blocks and refuses on request.
struct TestMemory {
    static inline int refuseAfter = -1;  // allocations still granted; -1: all
    static inline int live = 0;
    static void* Grant(size_t bytes) {
        // With refuseAfter at 1, the first call is granted and lowers it to 0, and every later
        // call is refused until a test resets it. At -1 neither test applies.
        if (refuseAfter == 0) return nullptr;
        if (refuseAfter > 0) --refuseAfter;
        ++live;
        return malloc(bytes);
    }
    // The count drops even for a null pointer, so a needless release shows up as a negative live.
    static void Give(void* p) {
        --live;
        free(p);
    }
    static void* Allocate(size_t bytes) { return Grant(bytes); }
    static void Release(void* p) { Give(p); }
    static void* AllocateArray(size_t bytes) { return Grant(bytes); }
    static void ReleaseArray(void* p) { Give(p); }
};

using Map = AddressMap<uint32_t, TestMemory>;

struct MapTest : ::testing::Test {
    Map map;
    // The counters are static and outlast each test, so they are reset before Construct, whose
    // bucket array must count as live.
    void SetUp() override {
        TestMemory::refuseAfter = -1;
        TestMemory::live = 0;
        ASSERT_TRUE(map.Construct(10));
    }
    void TearDown() override {
        // Destroy has to come before the check: above 0 means something was kept, below 0 that
        // something was released too often.
        map.Destroy();
        EXPECT_EQ(TestMemory::live, 0) << "leaked or double-freed memory";
    }
    // Overwrites the value of a key already present. The result is dereferenced unchecked, so call
    // this only while memory is granted.
    void Insert(uint32_t key, uint32_t value = 0) { *map.ValueFor(key, 0) = value; }
    std::vector<uint32_t> Keys() const {
        std::vector<uint32_t> keys;
        map.ForEach([&](const Map::Node& n) { keys.push_back(n.nKey); });
        return keys;
    }
};

}  // namespace

TEST(PrimeTable, TheThirtyPrimesAndLowerBoundSearch) {
    const unsigned* primes = _Stl_prime<bool>::_M_list;
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(primes[i], korvane::test::kBucketPrimes[i]) << "prime " << i;
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 13},
                                                   {10, 13},
                                                   {13, 13},
                                                   {14, 29},
                                                   {30, 53},
                                                   {4294967291u, 4294967291u},
                                                   {4294967295u, 4294967291u}};
    for (auto [n, prime] : cases) EXPECT_EQ(PrimeFor(n), prime) << n;
}

TEST_F(MapTest, GrowsFromThirteenToTwentyNineToFiftyThree) {
    EXPECT_EQ(map.BucketCount(), 13u);
    for (uint32_t k = 0; k < 13; ++k) Insert(k * 1000);
    EXPECT_EQ(map.BucketCount(), 13u) << "13 elements fit 13 buckets";
    // The 14th element exceeds 13 buckets, and the first prime not below 14 is 29. The 30th does
    // the same to 29 buckets below.
    Insert(13000);
    EXPECT_EQ(map.BucketCount(), 29u);
    for (uint32_t k = 14; k < 29; ++k) Insert(k * 1000);
    EXPECT_EQ(map.BucketCount(), 29u);
    Insert(29000);
    EXPECT_EQ(map.BucketCount(), 53u);
    EXPECT_EQ(map.Size(), 30u);
}

TEST_F(MapTest, ErasingNeverShrinksTheBuckets) {
    for (uint32_t k = 0; k < 14; ++k) Insert(k);
    for (uint32_t k = 0; k < 14; ++k) map.Erase(map.Find(k));
    EXPECT_EQ(map.Size(), 0u);
    EXPECT_EQ(map.BucketCount(), 29u);
    EXPECT_TRUE(Keys().empty());
}

TEST_F(MapTest, LaterKeyOfASharedBucketIsVisitedFirst) {
    Insert(5);
    // 18 % 13 is 5, so both keys fall in bucket 5, and the newer node goes to the head of the
    // chain.
    Insert(18);
    EXPECT_EQ(Keys(), (std::vector<uint32_t>{18, 5}));
}

TEST_F(MapTest, GrowthReversesNodesThatMeetAgainInOneChain) {
    // 0 and 377 share bucket 0 both with 13 and with 29 buckets.
    Insert(0);
    // 377 is 13 * 29, hence the remainder 0 under both sizes.
    Insert(377);
    EXPECT_EQ(Keys(), (std::vector<uint32_t>{377, 0}));
    // Key 12 is the 14th element and sets off the growth. Moving the chain 377, 0 from its head
    // and putting each node in front of the last leaves 0 before 377.
    for (uint32_t k = 1; k <= 12; ++k) Insert(k);
    ASSERT_EQ(map.BucketCount(), 29u);
    EXPECT_EQ(Keys().front(), 0u);
    EXPECT_EQ(Keys()[1], 377u);
}

TEST_F(MapTest, ValueForAPresentKeyInsertsNothingAndDoesNotGrow) {
    // 13 elements fill the 13 buckets, so one more new key would grow the map; looking up a
    // present key must not.
    for (uint32_t k = 0; k < 13; ++k) Insert(k, k + 100);
    TestMemory::refuseAfter = 0;  // any allocation would now fail
    uint32_t* value = map.ValueFor(7, 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 107u);
    EXPECT_EQ(map.Size(), 13u);
    EXPECT_EQ(map.BucketCount(), 13u);
}

TEST_F(MapTest, RefusedNodeOrBucketArrayLeavesTheMapAsItWas) {
    for (uint32_t k = 0; k < 13; ++k) Insert(k);
    const std::vector<uint32_t> before = Keys();
    for (int granted : {0, 1}) {  // the node refused; the node granted, the grown array refused
        TestMemory::refuseAfter = granted;
        EXPECT_EQ(map.ValueFor(99, 0), nullptr);
        TestMemory::refuseAfter = -1;
        EXPECT_EQ(Keys(), before);
        EXPECT_EQ(map.BucketCount(), 13u);
        EXPECT_EQ(map.Find(99), nullptr);
        // In the second round the node was granted before the array was refused, so a count of 14
        // shows that the node was given back.
        EXPECT_EQ(TestMemory::live, 14) << "13 nodes and the bucket array";
    }
    Insert(99);
    EXPECT_EQ(map.BucketCount(), 29u);
}

TEST(AddressMapConstruct, RefusedBucketArrayFailsConstruction) {
    TestMemory::refuseAfter = 0;
    TestMemory::live = 0;
    Map map;
    EXPECT_FALSE(map.Construct(10));
    TestMemory::refuseAfter = -1;
    // No array was obtained, so Destroy must release nothing, or live would end at -1.
    map.Destroy();
    EXPECT_EQ(TestMemory::live, 0);
}

TEST_F(MapTest, AgreesWithAReferenceModelOnRandomOperations) {
    std::map<uint32_t, uint32_t> model;
    std::mt19937 random(2026);
    for (int step = 0; step < 20000; ++step) {
        // Mostly small keys, so chains collide; some anywhere in 32 bits.
        uint32_t key = random() % 4 ? random() % 600 : static_cast<uint32_t>(random());
        switch (random() % 3) {
        case 0:
        case 1: {
            uint32_t value = random();
            *map.ValueFor(key, 0) = value;
            model[key] = value;
            break;
        }
        case 2: {
            auto* node = map.Find(key);
            ASSERT_EQ(node != nullptr, model.count(key) == 1) << "key " << key;
            if (node) map.Erase(node);
            model.erase(key);
            break;
        }
        }
        ASSERT_EQ(map.Size(), model.size());
    }
    std::map<uint32_t, uint32_t> seen;
    uint32_t lastBucket = 0;
    map.ForEach([&](const Map::Node& n) {
        EXPECT_GE(n.nKey % map.BucketCount(), lastBucket) << "iteration goes by ascending bucket";
        lastBucket = n.nKey % map.BucketCount();
        EXPECT_TRUE(seen.emplace(n.nKey, n.value).second) << "key visited twice";
    });
    EXPECT_EQ(seen, model);
    EXPECT_GE(map.BucketCount(), map.Size());
}
