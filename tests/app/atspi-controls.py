#!/usr/bin/python3
# atspi-controls.py APP [--focused]: what a screen reader finds of the application named APP
# through AT-SPI. One line per showing accessible, "role<TAB>name<TAB>focusable<TAB>x<TAB>y
# <TAB>width<TAB>height<TAB>text<TAB>label" (screen coordinates; text: an editable field's
# content; label: the name of the label it is labelled by); with --focused only the one that
# has the keyboard focus. Exit status 2: no such application.
import sys

import pyatspi


def line(node, states):
    x = y = w = h = -1
    try:
        x, y, w, h = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except NotImplementedError:
        pass
    text = ""
    if states.contains(pyatspi.STATE_EDITABLE):
        try:
            t = node.queryText()
            text = t.getText(0, t.characterCount)
        except NotImplementedError:
            pass
    label = ""
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY and relation.getNTargets() > 0:
            label = relation.getTarget(0).name or ""
    clean = lambda s: (s or "").replace("\t", " ").replace("\n", " ")
    return "\t".join([node.getRoleName(), clean(node.name), "1" if states.contains(pyatspi.STATE_FOCUSABLE) else "0",
                      str(x), str(y), str(w), str(h), clean(text), clean(label)])


def walk(node, focusedOnly, depth=0):
    if node is None or depth > 40:
        return
    try:
        states = node.getState()
        if states.contains(pyatspi.STATE_SHOWING):
            if not focusedOnly or states.contains(pyatspi.STATE_FOCUSED):
                print(line(node, states))
        for i in range(node.childCount):
            walk(node.getChildAtIndex(i), focusedOnly, depth + 1)
    except Exception:  # an accessible that went away while being read
        pass


def main():
    name = sys.argv[1]
    focusedOnly = "--focused" in sys.argv[2:]
    found = False
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == name:
            found = True
            for i in range(app.childCount):
                walk(app.getChildAtIndex(i), focusedOnly)
    return 0 if found else 2


if __name__ == "__main__":
    sys.exit(main())
