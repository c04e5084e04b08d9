#!/usr/bin/python3
"""Drives the panel of process PID through the accessibility bus, as a screen reader would:
finds the panel (a window among the application's children, or a popup opened from the tray,
which is none of them, by the focus it takes as it opens), chooses the "Scene" display mode and the Lava scene through their radio buttons' actions, ticks
"Lava behind the clock" with its Toggle action, steps the focus minutes with the stepper's
Increase and Decrease actions and sets them through its value (its text following), types a task and presses "Add",
presses "Dismiss notice Build failed" and "Remove card Inbox 3" by their actions, opens the
agent's settings by their fold header's action where the panel folded them to make room, chooses "Codex" by selecting it in the closed picker's list and "Custom command" by opening the
picker with its action and doing the entry's action, presses Escape in the open list, and reads
the names of the fields. The settings file (second line of READY_FILE) must follow the picker;
the third line says how the panel opens ("window" or "popup"). For a popup the driver writes
READY_FILE.listening once it listens for the focus, and the panel then opens.
Exits 0 when everything read back as expected; the panel's process checks the companion.
    a11y_driver.py PID [READY_FILE]
"""
import atexit
import re
import sys
import time

import pyatspi
from gi.repository import GLib

PID = int(sys.argv[1])
failures = []


def say_done():
    with open(sys.argv[2] + ".done", "w") as done:
        done.write("done\n")


# The panel waits for this file: write it however the script ends, an exception included.
if len(sys.argv) > 2:
    atexit.register(say_done)


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def find_app(timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                if app is not None and app.get_process_id() == PID:
                    return app
            except Exception:
                pass
        time.sleep(0.3)
    return None


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(min(count, 400)):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def find(root, role, name=None, parent_name=None, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        for node in walk(root):
            try:
                if node.getRole() != role or (name is not None and node.name != name):
                    continue
                if parent_name is not None and (node.parent is None or node.parent.name != parent_name):
                    continue
                return node
            except Exception:
                continue
        time.sleep(0.3)
    return None


def act(node, wanted=("click", "press", "toggle", "Press", "Toggle")):
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for i, n in enumerate(names):
        if n in wanted:
            return action.doAction(i)
    raise RuntimeError("no action among %s" % names)


def checked(node):
    return node.getState().contains(pyatspi.STATE_CHECKED)


def has_state(node, state):
    try:
        return node.getState().contains(state)
    except Exception:
        return False


def wait_for(condition, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        try:
            if condition():
                return True
        except Exception:
            pass
        time.sleep(0.1)
    try:
        return bool(condition())
    except Exception:
        return False


def ready_line(n):
    """Line N of READY_FILE, or None."""
    if len(sys.argv) < 3:
        return None
    with open(sys.argv[2]) as ready:
        lines = ready.read().splitlines()
    return lines[n] if len(lines) > n else None


def settings_value(key):
    """The value of KEY in the companion's settings file, as the file holds it now."""
    path = ready_line(1)
    if path is None:
        return None
    try:
        with open(path) as settings:
            for line in settings:
                m = re.match(r"\s*%s\s*=\s*(.*?)\s*$" % re.escape(key), line)
                if m:
                    return m.group(1)
    except FileNotFoundError:
        pass
    return None


def window_of(node):
    """The top-level window that holds NODE: its ancestor just below the application."""
    while node.parent is not None and node.parent.getRole() != pyatspi.ROLE_APPLICATION:
        node = node.parent
    return node


# The focus as a screen reader follows it, heard for as long as the driver runs. While any
# client listens for events, Qt's bridge passes every key through the bus before the application
# sees it again (a copy, later), as it does for a screen reader's user.
focused = []


def on_focus(event):
    try:
        if event.detail1 and event.source.get_process_id() == PID:
            focused.append(event.source)
    except Exception:
        pass


pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")


def focused_on_open(timeout=40):
    """The first control of this process that takes the focus once the panel is told to open
    (READY_FILE.listening); the panel opens again until the driver says it has seen it
    (READY_FILE.found)."""
    with open(sys.argv[2] + ".listening", "w") as listening:
        listening.write("listening\n")
    context = GLib.MainContext.default()
    end = time.time() + timeout
    while not focused and time.time() < end:
        while context.iteration(False):
            pass
        time.sleep(0.05)
    with open(sys.argv[2] + ".found", "w") as found:
        found.write("found\n")
    return focused[0] if focused else None


app = find_app()
check(app is not None, "the panel's process is on the accessibility bus")
if app is None:
    sys.exit(1)
if ready_line(2) == "popup":
    # A popup window is none of the application's children: a screen reader meets it by the
    # focus it takes as it opens, and reads on from there.
    first = focused_on_open()
    check(first is not None, "a control of the popup panel takes the focus as it opens")
    if first is None:
        sys.exit(1)
    app = window_of(first)
    check(app.name == "Velmora", "the focused control's window is the panel: %r" % app.name)

# The display mode: a radio group named "On the display:"; "Scene" chosen by its action.
scene = find(app, pyatspi.ROLE_RADIO_BUTTON, "Scene", parent_name="On the display:")
check(scene is not None,
      "the display mode's segments are radio buttons in the group \"On the display:\"")
if scene is not None:
    act(scene)
    check(wait_for(lambda: checked(scene)), "\"Scene\" is checked after its action")
    group = scene.parent
    on = [group.getChildAtIndex(i).name for i in range(group.childCount)
          if checked(group.getChildAtIndex(i))]
    check(on == ["Scene"], "exactly one segment is checked: %s" % on)

lava = find(app, pyatspi.ROLE_RADIO_BUTTON, "Lava", parent_name="Scene")
check(lava is not None, "the scene picker's \"Lava\" is a radio button")
if lava is not None:
    act(lava)

# "Lava behind the clock": its Toggle action ticks the box and puts the scene behind the clock
# (the panel's process checks the companion).
behind = find(app, pyatspi.ROLE_CHECK_BOX, "Lava behind the clock")
check(behind is not None, "the check box \"Lava behind the clock\" is there")
if behind is not None:
    check(not checked(behind), "it starts unticked")
    act(behind, ("Toggle", "toggle"))
    check(wait_for(lambda: checked(behind)), "its Toggle action ticks it")

# The focus stepper: a spin button with the real minutes and bounds, stepped by its actions
# along the ladder (25, 30, …) and set through its value; its text is what it shows ("25 min"),
# as a spin box's is, so that a screen reader says the unit too.
stepper = find(app, pyatspi.ROLE_SPIN_BUTTON, "Focus minutes")
check(stepper is not None, "the focus stepper is a spin button named \"Focus minutes\"")
if stepper is not None:
    value = stepper.queryValue()
    read = (value.currentValue, value.minimumValue, value.maximumValue, value.minimumIncrement)
    check(read == (25, 1, 120, 1), "its value reads 25 in 1 to 120 by 1: %r" % (read,))

    def shown():
        try:
            text = stepper.queryText()
        except NotImplementedError:
            return None
        return text.getText(0, text.characterCount)

    check(shown() == "25 min", "its text reads \"25 min\": %r" % shown())
    check(act(stepper, ("Increase",)), "its Increase action answers true")
    check(wait_for(lambda: value.currentValue == 30), "Increase steps to 30: %r" % value.currentValue)
    act(stepper, ("Decrease",))
    check(wait_for(lambda: value.currentValue == 25), "Decrease steps back: %r" % value.currentValue)
    value.currentValue = 45
    check(wait_for(lambda: value.currentValue == 45), "the value set to 45: %r" % value.currentValue)
    check(wait_for(lambda: shown() == "45 min"), "and its text follows: %r" % shown())
    value.currentValue = 500
    check(wait_for(lambda: value.currentValue == 120),
          "a value past the top is the top: %r" % value.currentValue)
    value.currentValue = 45

# A task typed into the named field and added with the button.
field = find(app, pyatspi.ROLE_TEXT, "Add a task")
check(field is not None, "the add-task field is named \"Add a task\"")
if field is not None:
    field.queryEditableText().setTextContents("Walk the dog")
    time.sleep(0.3)
    add = find(app, pyatspi.ROLE_PUSH_BUTTON, "Add")
    check(add is not None, "the \"Add\" button is there")
    if add is not None:
        act(add)

# The board: a notice's and a card's buttons are named by what they act on, and their actions
# dismiss the notice and remove the card (the panel's process checks the board).
for name in ("Dismiss notice Build failed", "Remove card Inbox 3"):
    button = find(app, pyatspi.ROLE_PUSH_BUTTON, name)
    check(button is not None, "the button \"%s\" is there" % name)
    if button is not None:
        act(button)
        check(wait_for(lambda: find(app, pyatspi.ROLE_PUSH_BUTTON, name, timeout=0.5) is None),
              "\"%s\" goes with its row" % name)


# The voice agent, chosen in the picker's list as a screen reader does.
def labelled_by(node):
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY and relation.getNTargets():
            return relation.getTarget(0).name
    return None


def entry_named(combo, name):
    for node in walk(combo):
        if node.name == name and node.getRole() != pyatspi.ROLE_COMBO_BOX:
            return node
    return None


def list_open(combo):
    return has_state(combo, pyatspi.STATE_EXPANDED)


def list_has_keyboard(combo):
    """Whether the open list of COMBO has the keyboard: the list or one of its entries is
    focused, so that a key pressed now goes to the list."""
    return any(has_state(node, pyatspi.STATE_FOCUSED) for node in walk(combo))


def select_entry(entry):
    """Selects ENTRY in its list: the list's Selection, or its Table's row selection where the
    toolkit offers no Selection."""
    try:
        return entry.parent.querySelection().selectChild(entry.getIndexInParent())
    except NotImplementedError:
        return entry.parent.queryTable().addRowSelection(entry.getIndexInParent())


# The agent's settings may be folded to one line to make room (the panel is taller than the
# screen once the scene must stay open): opened with the fold header's action, as a screen
# reader's user would, they stay open.
fold = None
for node in walk(app):
    try:
        if (node.name or "").startswith("Agent settings") and node.queryAction().nActions:
            fold = node
            break
    except Exception:
        continue
check(fold is not None, "the agent's settings have a fold header named \"Agent settings…\"")
if fold is not None and not checked(fold):
    act(fold, ("Toggle", "toggle", "Press", "press"))
    check(wait_for(lambda: checked(fold)), "its action opens the agent's settings")

# A combo box's name is its value; the label "Voice agent" names it through a relation.
combo = find(app, pyatspi.ROLE_COMBO_BOX)
check(combo is not None and labelled_by(combo) == "Voice agent",
      "the voice-agent picker is a combo box labelled \"Voice agent\": %r"
      % (labelled_by(combo) if combo is not None else None))
if combo is not None:
    check(settings_value("voiceAgent") is None, "the settings hold no voice agent yet")
    # Selected in the closed list.
    codex = entry_named(combo, "Codex")
    check(codex is not None, "the picker lists \"Codex\"")
    if codex is not None:
        select_entry(codex)
        check(wait_for(lambda: combo.name == "Codex"), "selecting \"Codex\" chooses it: %r" % combo.name)
        check(wait_for(lambda: settings_value("voiceAgent") == "codex"),
              "the settings file keeps voiceAgent=codex: %r" % settings_value("voiceAgent"))

    # Opened with its action, then the entry's action.
    act(combo, ("Show Menu", "Press", "press"))
    check(wait_for(lambda: list_open(combo)), "the picker's action opens its list")
    entry = entry_named(combo, "Custom command")
    check(entry is not None, "the picker lists \"Custom command\"")
    if entry is not None:
        act(entry, ("Toggle", "toggle", "Press", "press", "click"))
        check(wait_for(lambda: combo.name == "Custom command"),
              "the entry's action chooses \"Custom command\": %r" % combo.name)
        check(wait_for(lambda: not list_open(combo)), "and closes the list")
        check(wait_for(lambda: settings_value("voiceAgent") == "custom"),
              "the settings file keeps voiceAgent=custom: %r" % settings_value("voiceAgent"))
    custom = find(app, pyatspi.ROLE_TEXT, "Custom command")
    check(custom is not None, "the custom command field appears, named \"Custom command\"")
    if custom is not None:
        check(custom.description == 'e.g. my-agent -p "$VELMORA_PROMPT"',
              "its description is the placeholder: %r" % custom.description)

    # Escape in the open list closes the list, not the panel, and chooses nothing.
    act(combo, ("Show Menu", "Press", "press"))
    check(wait_for(lambda: list_open(combo)), "the list opens again")
    check(wait_for(lambda: list_has_keyboard(combo)), "the open list has the keyboard")
    pyatspi.Registry.generateKeyboardEvent(0xFF1B, None, pyatspi.KEY_SYM)
    check(wait_for(lambda: not list_open(combo)), "Escape closes the list")
    time.sleep(1.0)
    check(has_state(combo, pyatspi.STATE_SHOWING), "the panel stays open")
    check(combo.name == "Custom command", "the choice stays: %r" % combo.name)
    if ready_line(2) == "popup":
        # With no list open, Escape closes the popup panel.
        pyatspi.Registry.generateKeyboardEvent(0xFF1B, None, pyatspi.KEY_SYM)
        check(wait_for(lambda: not has_state(combo, pyatspi.STATE_SHOWING)),
              "a second Escape closes the panel")

print("%d failure(s)" % len(failures), flush=True)
sys.exit(1 if failures else 0)
