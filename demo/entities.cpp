// entities.cpp - the things that move about, and their particle bursts.
#include "korvane/tracked_alloc.h"
#include "world.h"

namespace demo {

struct Particle {
    float x, y, life;
};

Entity* SpawnEntity(SceneNode* parent, Texture* texture, int id) {
    Entity* entity = static_cast<Entity*>(TrackedNew(sizeof(Entity)));  // report: entity
    entity->id = id;
    entity->name = InternName(id % 3 ? "goblin" : "knight", id);
    entity->node = NewSceneNode(parent);
    entity->texture = texture;
    entity->velocity[0] = static_cast<float>(id % 7) - 3.0f;
    entity->velocity[1] = static_cast<float>(id % 5) - 2.0f;
    entity->health = 100.0f;
    entity->next = nullptr;
    return entity;
}

void DespawnEntity(Entity* entity) { TrackedDelete(entity); }

void* EmitParticles(int count) {
    return TrackedNew(count * sizeof(Particle));  // report: particles
}

}  // namespace demo
