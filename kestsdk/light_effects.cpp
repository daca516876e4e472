/*
 * Turns an effect number into one battery-light request of the peripheral service: the colour
 * comes from the effect divided by seven, the pattern from its remainder plus one.
 */
#include "kestsdk/light_effects.h"

#include <cstdint>

namespace kestsdk {

namespace {

using Request = quor::peripheral::PeripheralSrvRequest;

// Seven patterns per colour, in the order of the effect numbers.
constexpr int kPatternsPerColour = 7;
constexpr int8_t kColours[] = {Request::COLOR_RED, Request::COLOR_BLUE, Request::COLOR_WHITE};

static_assert(kLightEffectCount == kPatternsPerColour * static_cast<int>(sizeof(kColours)),
              "every effect is one colour and one pattern");

}  // namespace

bool lightEffectRequest(int effect, Request* request) {
  if (request == nullptr || effect < 0 || effect >= kLightEffectCount) return false;
  request->dev_type = Request::LIGHT_BAT;
  // Effect 9: 9 / 7 = 1 picks blue, and 9 % 7 + 1 = 3 is the last data byte.
  request->dev_cmd = kColours[effect / kPatternsPerColour];
  request->data = {0, 0, static_cast<uint8_t>(effect % kPatternsPerColour + 1)};
  return true;
}

}  // namespace kestsdk
