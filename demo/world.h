// world.h - a small game-like world: entities in a scene tree, a string
// table of their names, and texture-like pixel buffers.
#ifndef DEMO_WORLD_H
#define DEMO_WORLD_H

#include <stdint.h>

namespace demo {

struct Texture {
    uint32_t width, height;
    uint32_t* pixels;
};

struct SceneNode {
    SceneNode* parent;
    SceneNode** children;
    int childCount, childRoom;
    float x, y;
};

struct Entity {
    int id;
    const char* name;
    SceneNode* node;
    Texture* texture;
    float velocity[2];
    float health;
    Entity* next;
};

// strings.cpp
const char* InternName(const char* prefix, int number);
void ReleaseNames();
int NameCount();

// textures.cpp
Texture* LoadTexture(uint32_t width, uint32_t height);
void UnloadTexture(Texture* texture);

// scene.cpp
SceneNode* NewSceneNode(SceneNode* parent);
void DeleteSceneTree(SceneNode* root);

// entities.cpp
Entity* SpawnEntity(SceneNode* parent, Texture* texture, int id);
void DespawnEntity(Entity* entity);
void* EmitParticles(int count);

// reports.cpp: DebugTraceMMgr(label), then DumpMemoryStats; the label line
// is what korvane-monitor's page and JSON call the report.
void LabelledReport(const char* label);

}  // namespace demo

#endif
