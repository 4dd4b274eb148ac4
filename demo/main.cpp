// korvane-demo - a small game-like simulation whose every allocation goes
// through Korvane.dll. It loads textures, builds a scene of entities, runs
// a few frames in which entities spawn, die and emit particles, and traces
// its progress, with a labelled allocation report after loading and halfway
// through; at the end Korvane reports where the live memory came from.
// Run it under korvane-monitor to see the debugger output (with --html, the
// reports become a page that shows the growth between them).
#include "Korvane.h"
#include "korvane/tracked_alloc.h"
#include "world.h"

using namespace demo;

namespace {

constexpr int kFrames = 8;
constexpr int kMidRunFrame = 3;  // the frame after which the mid-run report comes

struct World {
    SceneNode* root;
    Texture* textures[4];
    Entity* entities;
    int entityCount;
    void* particles[kFrames];
};

void LoadLevel(World& world) {
    world.root = NewSceneNode(nullptr);
    const uint32_t sides[4][2] = {{32, 32}, {64, 32}, {64, 64}, {128, 128}};  // 4 KiB to 64 KiB
    for (int i = 0; i < 4; ++i) world.textures[i] = LoadTexture(sides[i][0], sides[i][1]);
    DebugTraceMMgr("demo: level loaded, 4 textures\n");
}

void RunFrame(World& world, int frame) {
    for (int i = 0; i < 12; ++i) {
        Entity* e = SpawnEntity(world.root, world.textures[i % 4], frame * 100 + i);
        e->next = world.entities;
        world.entities = e;
        ++world.entityCount;
    }
    // Every third entity dies; its scene node stays in the tree for now.
    int index = 0;
    for (Entity** link = &world.entities; *link != nullptr; ++index) {
        if (index % 3 == 2) {
            Entity* dead = *link;
            *link = dead->next;
            DespawnEntity(dead);
            --world.entityCount;
        } else {
            link = &(*link)->next;
        }
    }
    world.particles[frame] = EmitParticles(16 + frame * 40);
    DebugTraceMMgr("demo: frame %d: %d entities, %d names\n", frame, world.entityCount, NameCount());
}

// After the last report: everything goes back, so that the checked DLL's
// leak report at exit finds nothing of the demo's own.
void TearDown(World& world) {
    for (int frame = 1; frame < kFrames; frame += 2) TrackedDelete(world.particles[frame]);
    while (Entity* e = world.entities) {
        world.entities = e->next;
        DespawnEntity(e);
    }
    DeleteSceneTree(world.root);
    for (Texture* texture : world.textures) UnloadTexture(texture);
    ReleaseNames();
}

}  // namespace

int main() {
    World world = {};
    LoadLevel(world);
    LabelledReport("demo: live memory after loading");
    for (int frame = 0; frame < kFrames; ++frame) {
        RunFrame(world, frame);
        if (frame == kMidRunFrame) LabelledReport("demo: live memory mid-run");
    }
    for (int frame = 0; frame < kFrames; frame += 2) TrackedDelete(world.particles[frame]);
    DebugTraceMMgr("demo: pool use at the end of the run\n");
    DumpMemoryBlockUtilization();
    DebugTraceMMgr("demo: live memory by call site\n");
    DumpMemoryStats();
    TearDown(world);
    return 0;
}
