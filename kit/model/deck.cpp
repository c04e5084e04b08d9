/*
 * Ties the deck's enums to their stored names and keeps DeckState's task list and id index in
 * step. Names are found by position: an enumerator's number is its place in the table, in both
 * directions. The full constructor and setTasks() both end in reindexFrom(), which derives m_index
 * from m_tasks, and task() and current() then find tasks through that index instead of scanning
 * the list.
 */
#include "kit/model/deck.h"

#include <algorithm>

namespace velmora {

namespace {

// The order must follow the enumerators of DeckMode and Backdrop in deck.h, because these arrays
// are indexed by the enum's number. Swapping two names would silently change what stored text
// means.
constexpr std::array<std::string_view, 4> kModeRaw{"clock", "tasks", "focus", "wallpaper"};
constexpr std::array<std::string_view, 5> kBackdropRaw{"rain", "stars", "lava", "fire", "drive"};
constexpr std::array<std::string_view, 5> kBackdropLabel{"RAIN", "STARS", "LAVA", "FIRE", "DRIVE"};

// Compares exactly, case included: "lava" is found at index 2 and becomes Backdrop::Lava, while
// "LAVA" gives nullopt.
template <class E, std::size_t N>
std::optional<E> fromRaw(const std::array<std::string_view, N>& names, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == raw)
            return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(DeckMode mode) {
    // No range check: the value must be a declared enumerator.
    return kModeRaw[static_cast<std::size_t>(mode)];
}
std::string_view rawValue(Backdrop scene) {
    return kBackdropRaw[static_cast<std::size_t>(scene)];
}
std::string_view label(Backdrop scene) {
    return kBackdropLabel[static_cast<std::size_t>(scene)];
}
std::optional<DeckMode> deckModeFromRaw(std::string_view raw) {
    return fromRaw<DeckMode>(kModeRaw, raw);
}
std::optional<Backdrop> backdropFromRaw(std::string_view raw) {
    return fromRaw<Backdrop>(kBackdropRaw, raw);
}

DeckState::DeckState(std::int64_t revision, std::vector<DeckTask> tasks,
                     std::optional<Uuid> currentID, Date currentUpdatedAt, DeckMode mode,
                     Date modeUpdatedAt, std::optional<Uuid> wallpaperID,
                     std::optional<FocusTimer> focus, std::optional<Date> focusUpdatedAt,
                     std::optional<Look> look, std::optional<Date> lookUpdatedAt)
    : revision(revision),
      currentID(currentID),
      currentUpdatedAt(currentUpdatedAt),
      mode(mode),
      modeUpdatedAt(modeUpdatedAt),
      wallpaperID(wallpaperID),
      focus(focus),
      focusUpdatedAt(focusUpdatedAt),
      look(look),
      lookUpdatedAt(lookUpdatedAt) {
    // The list goes through setTasks() and not the initializer list, so that the index is built
    // along with it.
    setTasks(std::move(tasks));
}

// The order of tasks counts, as the vectors are compared element by element.
bool DeckState::operator==(const DeckState& o) const {
    return revision == o.revision && m_tasks == o.m_tasks && currentID == o.currentID &&
           currentUpdatedAt == o.currentUpdatedAt && mode == o.mode &&
           modeUpdatedAt == o.modeUpdatedAt && wallpaperID == o.wallpaperID && focus == o.focus &&
           focusUpdatedAt == o.focusUpdatedAt && look == o.look && lookUpdatedAt == o.lookUpdatedAt;
}

void DeckState::setTasks(std::vector<DeckTask> tasks) {
    m_tasks = std::move(tasks);
    m_index.clear();
    reindexFrom(0);
}

void DeckState::reindexFrom(std::size_t position) {
    // Positions before `position` are unchanged; later ones are rebuilt. A duplicated id (only a
    // state read from outside can hold one) keeps pointing at its first task.
    for (auto it = m_index.begin(); it != m_index.end();) {
        // erase() returns the next iterator, so the walk continues without touching the removed
        // entry.
        it = it->second >= position ? m_index.erase(it) : std::next(it);
    }
    // try_emplace leaves an existing key alone, which makes the lowest position win for a repeated
    // id.
    m_index.reserve(m_tasks.size());
    for (std::size_t i = position; i < m_tasks.size(); ++i)
        m_index.try_emplace(m_tasks[i].id, i);
}

std::ptrdiff_t DeckState::indexOf(const Uuid& id) const {
    auto it = m_index.find(id);
    // -1 stands for "not in the list", hence the signed type; callers test for it before indexing.
    return it == m_index.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
}

const DeckTask* DeckState::task(const Uuid& id) const {
    const auto i = indexOf(id);
    return i < 0 ? nullptr : &m_tasks[static_cast<std::size_t>(i)];
}

std::optional<DeckTask> DeckState::current() const {
    if (!currentID)
        return std::nullopt;
    const DeckTask* t = task(*currentID);
    return t ? std::optional<DeckTask>(*t) : std::nullopt;
}

}  // namespace velmora
