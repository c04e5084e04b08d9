// The person's icons a display keeps: its shelf, by name, within its bound, per session.
#include <gtest/gtest.h>

#include <string>

#include "display/display_model.h"

namespace velmora::display {
namespace {

constexpr Date kIconsAt{1'800'000'000};

IconImage shelfIcon(std::uint8_t shade, std::size_t frames = 1) {
    IconImage icon;
    for (std::size_t i = 0; i < frames; ++i) {
        IconImage::Still still;
        still.dots.fill(RGB8{shade, shade, shade});
        icon.frames.push_back(still);
    }
    return icon;
}

WireMessage iconMessage(std::string name, std::optional<IconImage> image) {
    return WireMessage{WireMessage::Icon{std::move(name), std::move(image)}};
}

TEST(DisplayModelIcons, TheShelfKeepsReplacesAndDropsByNameWithinItsBound) {
    DisplayModel model;
    ASSERT_NE(model.icons(), nullptr);
    EXPECT_TRUE(model.icons()->empty());
    EXPECT_TRUE(model.receive(iconMessage("washer", shelfIcon(1)), kIconsAt));
    EXPECT_FALSE(model.receive(iconMessage("washer", shelfIcon(1)), kIconsAt));  // the same again
    const compositor::SharedIcons held = model.icons();
    EXPECT_TRUE(model.receive(iconMessage("washer", shelfIcon(2, 3)), kIconsAt));
    // What was handed out does not change; the shelf now has the new icon.
    EXPECT_EQ(held->at("washer"), shelfIcon(1));
    EXPECT_EQ(model.icons()->at("washer"), shelfIcon(2, 3));
    EXPECT_EQ(compositor::findIcon("washer", model.icons().get()), &model.icons()->at("washer"));

    // Bad names and images are not kept; removing what is not there changes nothing.
    EXPECT_FALSE(model.receive(iconMessage("two words", shelfIcon(1)), kIconsAt));
    EXPECT_FALSE(model.receive(iconMessage(std::string(65, 'a'), shelfIcon(1)), kIconsAt));
    EXPECT_FALSE(model.receive(iconMessage("none", IconImage{}), kIconsAt));
    EXPECT_FALSE(model.receive(iconMessage("long", shelfIcon(1, kMaxIconFrames + 1)), kIconsAt));
    EXPECT_FALSE(model.receive(iconMessage("dryer", std::nullopt), kIconsAt));
    EXPECT_TRUE(model.receive(iconMessage("washer", std::nullopt), kIconsAt));
    EXPECT_TRUE(model.icons()->empty());

    // At the bound a new name is dropped; a known one is still replaced and removed.
    for (std::size_t i = 0; i < kMaxShelfIcons; ++i) {
        std::string name = std::to_string(i);
        name.insert(name.begin(), 'i');
        ASSERT_TRUE(model.receive(iconMessage(name, shelfIcon(1)), kIconsAt));
    }
    EXPECT_FALSE(model.receive(iconMessage("one-more", shelfIcon(1)), kIconsAt));
    EXPECT_TRUE(model.receive(iconMessage("i0", shelfIcon(9)), kIconsAt));
    EXPECT_EQ(model.icons()->size(), kMaxShelfIcons);
    EXPECT_TRUE(model.receive(iconMessage("i1", std::nullopt), kIconsAt));
    EXPECT_TRUE(model.receive(iconMessage("one-more", shelfIcon(1)), kIconsAt));

    // A new session starts with an empty shelf: the companion sends its icons again.
    model.linkLost(Date{kIconsAt.seconds + 1});
    EXPECT_EQ(model.icons()->size(), kMaxShelfIcons);
    model.linkConnected(Date{kIconsAt.seconds + 2});
    EXPECT_TRUE(model.icons()->empty());
}

}  // namespace
}  // namespace velmora::display
