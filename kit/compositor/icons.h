#pragma once
// Icons of 8 x 8 dots for notices and cards: the built-in set, drawn for this project in one
// table, and how an icon is found by name and drawn (the record is kit/model/icon_image.h).
// Thread: any; plain values and pure functions. The built-in table is immutable.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kit/model/icon_image.h"

namespace velmora::compositor {

struct Frame;

// The built-in icon of that name ("check", "mail", …), or null.
const IconImage* builtinIcon(std::string_view name);
// Every built-in name, in the table's order.
std::span<const std::string_view> builtinIconNames();

// The person's icons, by name, as a display has received them. Shared, never changed once made.
using IconShelf = std::map<std::string, IconImage, std::less<>>;
using SharedIcons = std::shared_ptr<const IconShelf>;

// The person's icon of that name, else the built-in one, else null.
const IconImage* findIcon(std::string_view name, const IconShelf* own);

// Draws `icon`'s frame for `elapsedMs` with its top left at (column, row); dots off the panel
// are ignored.
void drawIcon(Frame& frame, int column, int row, const IconImage& icon, std::int64_t elapsedMs);

}  // namespace velmora::compositor
