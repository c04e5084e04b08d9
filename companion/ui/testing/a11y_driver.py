#!/usr/bin/python3
"""Drives the panel of process PID through the accessibility bus, as a screen reader would:
chooses the "Scene" display mode and the Lava scene through their radio buttons' actions, the
"Custom command" voice agent through the picker's list, types a task and presses "Add", and
reads the names of the fields. Exits 0 when everything read back as expected.
    a11y_driver.py PID [DONE_FILE]
"""
import atexit
import sys
import time

import pyatspi

PID = int(sys.argv[1])
failures = []


def say_done():
    with open(sys.argv[2], "w") as done:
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


app = find_app()
check(app is not None, "the panel's process is on the accessibility bus")
if app is None:
    sys.exit(1)

# The display mode: a radio group named "Display"; "Scene" chosen by its action.
scene = find(app, pyatspi.ROLE_RADIO_BUTTON, "Scene", parent_name="Display")
check(scene is not None, "the display mode's segments are radio buttons in the group \"Display\"")
if scene is not None:
    act(scene)
    time.sleep(0.5)
    check(checked(scene), "\"Scene\" is checked after its action")
    group = scene.parent
    on = [group.getChildAtIndex(i).name for i in range(group.childCount)
          if checked(group.getChildAtIndex(i))]
    check(on == ["Scene"], "exactly one segment is checked: %s" % on)

lava = find(app, pyatspi.ROLE_RADIO_BUTTON, "Lava", parent_name="Scene")
check(lava is not None, "the scene picker's \"Lava\" is a radio button")
if lava is not None:
    act(lava)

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

# The voice agent, chosen in the picker's list as a screen reader does.
def labelled_by(node):
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY and relation.getNTargets():
            return relation.getTarget(0).name
    return None


# A combo box's name is its value; the label "Voice agent" names it through a relation.
combo = find(app, pyatspi.ROLE_COMBO_BOX)
check(combo is not None and labelled_by(combo) == "Voice agent",
      "the voice-agent picker is a combo box labelled \"Voice agent\": %r"
      % (labelled_by(combo) if combo is not None else None))
if combo is not None:
    entry = None
    for node in walk(combo):
        if node.name == "Custom command" and node.getRole() != pyatspi.ROLE_COMBO_BOX:
            entry = node
            break
    check(entry is not None, "the picker lists \"Custom command\"")
    if entry is not None:
        try:
            entry.parent.querySelection().selectChild(entry.getIndexInParent())
        except NotImplementedError:
            act(entry, ("toggle", "click", "press", "Toggle", "Press"))
    time.sleep(0.5)
    custom = find(app, pyatspi.ROLE_TEXT, "Custom command")
    check(custom is not None, "the custom command field appears, named \"Custom command\"")
    if custom is not None:
        check(custom.description == 'e.g. my-agent -p "$VELMORA_PROMPT"',
              "its description is the placeholder: %r" % custom.description)

print("%d failure(s)" % len(failures), flush=True)
sys.exit(1 if failures else 0)
