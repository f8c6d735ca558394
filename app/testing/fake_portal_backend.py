'''A desktop's side of the GlobalShortcuts portal, as a python-dbusmock
template: org.freedesktop.impl.portal.GlobalShortcuts, which the real
xdg-desktop-portal frontend calls when a portal file names it for the
current desktop. It binds every shortcut it is asked for.

  python3 -m dbusmock --session --template fake_portal_backend.py -p '{"trigger": "Ctrl+Return"}'

Parameters (all optional): trigger, the trigger_description given back
("Return"); version, the interface's version (1).
The mock interface has Activate(shortcut), which emits Activated for the
last session bound.
'''
import time

import dbus
import dbus.service
from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.impl.portal.QuiboTest'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.impl.portal.GlobalShortcuts'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.trigger = str(parameters.get('trigger', 'Return'))
    mock.sessions = []
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary(
        {'version': dbus.UInt32(int(parameters.get('version', 1)))}, signature='sv'))


def shortcut_list(shortcuts, trigger):
    return dbus.Array([dbus.Struct((name, dbus.Dictionary(
        {'description': details.get('description', ''), 'trigger_description': trigger},
        signature='sv'))) for name, details in shortcuts], signature='(sa{sv})')


@dbus.service.method(MAIN_IFACE, in_signature='oosa{sv}', out_signature='ua{sv}')
def CreateSession(self, handle, session, app_id, options):
    self.sessions.append(session)
    return (dbus.UInt32(0), dbus.Dictionary(
        {'shortcuts': dbus.Array([], signature='(sa{sv})')}, signature='sv'))


@dbus.service.method(MAIN_IFACE, in_signature='ooa(sa{sv})sa{sv}', out_signature='ua{sv}')
def BindShortcuts(self, handle, session, shortcuts, parent_window, options):
    return (dbus.UInt32(0), dbus.Dictionary(
        {'shortcuts': shortcut_list(shortcuts, self.trigger)}, signature='sv'))


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def Activate(self, shortcut):
    self.EmitSignal(MAIN_IFACE, 'Activated', 'osta{sv}',
                    [dbus.ObjectPath(self.sessions[-1]), shortcut,
                     dbus.UInt64(int(time.monotonic() * 1000)), dbus.Dictionary({}, signature='sv')])
