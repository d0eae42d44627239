#!/usr/bin/python3
"""Every event the accessibility bus carries, as a screen reader receives it, one a line on
standard output: type, the two details, the data, then the source's role, name, description and
text as a reader would ask for them next. "ready" once the listener is registered."""
import sys

import pyatspi


def clean(value):
    return str(value).replace("\t", " ").replace("\n", " ")


def data(event):
    value = event.any_data
    if isinstance(value, pyatspi.Accessible):
        try:
            return "%s %s" % (value.getRoleName(), value.name)
        except Exception:
            return "(gone)"
    return value


def text(source):
    try:
        t = source.queryText()
    except NotImplementedError:
        return ""
    return t.getText(0, -1)


def show(event):
    fields = [event.type, event.detail1, event.detail2, data(event)]
    source = event.source
    try:
        fields += [source.getRoleName(), source.name, source.description, text(source)]
    except Exception:
        fields += ["(gone)"]
    print("\t".join(clean(f) for f in fields), flush=True)


pyatspi.Registry.registerEventListener(show, "object", "window", "focus", "document")
print("ready", flush=True)
pyatspi.Registry.start()
sys.exit(0)
