// textures.cpp - texture-like pixel buffers, from 4 KiB to 64 KiB.
#include "korvane/tracked_alloc.h"
#include "world.h"

namespace demo {

Texture* LoadTexture(uint32_t width, uint32_t height) {
    Texture* texture = static_cast<Texture*>(TrackedNew(sizeof(Texture)));  // report: texture header
    texture->width = width;
    texture->height = height;
    texture->pixels = static_cast<uint32_t*>(TrackedNew(width * height * 4));  // report: texture pixels
    for (uint32_t i = 0; i < width * height; ++i) texture->pixels[i] = 0xFF000000u | i;
    return texture;
}

void UnloadTexture(Texture* texture) {
    TrackedDelete(texture->pixels);
    TrackedDelete(texture);
}

}  // namespace demo
