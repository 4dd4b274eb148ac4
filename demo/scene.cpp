// scene.cpp - the scene tree: every node keeps a growable child list.
#include <string.h>

#include "korvane/tracked_alloc.h"
#include "world.h"

namespace demo {

// Nodes form a tree in which each holds an array of pointers to its children; creation appends to
// the parent's array, and deletion walks the arrays depth first.
SceneNode* NewSceneNode(SceneNode* parent) {
    SceneNode* node = static_cast<SceneNode*>(TrackedNew(sizeof(SceneNode)));  // report: scene node
    *node = SceneNode{parent, nullptr, 0, 0, 0.0f, 0.0f};
    if (parent == nullptr) return node;
    if (parent->childCount == parent->childRoom) {
        // Room grows 0, 4, 8, 16, so the fifth child triggers a copy of four pointers.
        int room = parent->childRoom ? parent->childRoom * 2 : 4;
        SceneNode** grown = static_cast<SceneNode**>(TrackedNew(room * sizeof(SceneNode*)));  // report: child list
        if (parent->children) memcpy(grown, parent->children, parent->childCount * sizeof(SceneNode*));
        TrackedDelete(parent->children);
        parent->children = grown;
        parent->childRoom = room;
    }
    parent->children[parent->childCount++] = node;
    return node;
}

void DeleteSceneTree(SceneNode* root) {
    // Children go first, since their pointers live in the array freed next.
    for (int i = 0; i < root->childCount; ++i) DeleteSceneTree(root->children[i]);
    TrackedDelete(root->children);
    TrackedDelete(root);
}

}  // namespace demo
