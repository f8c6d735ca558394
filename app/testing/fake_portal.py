'''A stand-in desktop portal with the GlobalShortcuts interface, as a
python-dbusmock template: the frontend's side of the bus
(org.freedesktop.portal.Desktop), answering the way a desktop that binds
every shortcut it is asked for would, unless told otherwise.

  python3 -m dbusmock --session --template fake_portal.py -p '{"trigger": "Ctrl+Return"}'

Parameters (all optional):
  registry       true: also serve org.freedesktop.host.portal.Registry.Register
  shortcuts      false: no GlobalShortcuts interface (its version cannot be read)
  version        the interface's version (1)
  create         the Response code to CreateSession (0; 1 cancelled, 2 failed)
  bind           the Response code to BindShortcuts (0)
  list           the Response code to ListShortcuts (0)
  holds          where the session already holds the shortcuts asked for in
                 CreateSession's options: "create" (its results), "list"
                 (ListShortcuts) or "" (neither, the default: only
                 BindShortcuts binds them)
  trigger        the trigger_description given back for "send" ("Return")
  silent         true: the requests never get their Response
  mute           true: Register (with registry) never returns

Besides the recorded calls (GetCalls, GetMethodCalls), the mock interface
has Activate(shortcut, timestamp), ChangeTrigger(trigger) and CloseSession(),
which emit Activated, ShortcutsChanged and the session's Closed for the last
session created; Activate returns
CLOCK_MONOTONIC in nanoseconds as the signal goes out.
'''
import time

import dbus
import dbus.service
from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.GlobalShortcuts'
SYSTEM_BUS = False
REGISTRY_IFACE = 'org.freedesktop.host.portal.Registry'
REQUEST_IFACE = 'org.freedesktop.portal.Request'


def load(mock, parameters):
    mock.params = {
        'registry': bool(parameters.get('registry', False)),
        'create': int(parameters.get('create', 0)),
        'bind': int(parameters.get('bind', 0)),
        'list': int(parameters.get('list', 0)),
        'holds': str(parameters.get('holds', '')),
        'trigger': str(parameters.get('trigger', 'Return')),
        'silent': bool(parameters.get('silent', False)),
        'mute': bool(parameters.get('mute', False)),
    }
    mock.sessions = []
    mock.wanted = []
    if parameters.get('shortcuts', True):
        mock.AddProperties(MAIN_IFACE, dbus.Dictionary(
            {'version': dbus.UInt32(int(parameters.get('version', 1)))}, signature='sv'))


def request_path(sender, token):
    return f'{MAIN_OBJ}/request/{sender[1:].replace(".", "_")}/{token}'


def respond(mock, handle, code, results):
    if mock.params['silent']:
        return
    mock._emit_signal(REQUEST_IFACE, 'Response', 'ua{sv}',
                      [dbus.UInt32(code), dbus.Dictionary(results, signature='sv')],
                      {'path': handle})


@dbus.service.method(REGISTRY_IFACE, in_signature='sa{sv}', out_signature='',
                     async_callbacks=('ok', 'error'))
def Register(self, app_id, options, ok, error):
    if not self.params['registry']:
        error(dbus.exceptions.DBusException(
            'no registry here', name='org.freedesktop.DBus.Error.UnknownMethod'))
    elif not self.params['mute']:
        ok()


def bound(shortcuts, trigger):
    return dbus.Array([dbus.Struct((name, dbus.Dictionary(
        {'description': details.get('description', ''), 'trigger_description': trigger},
        signature='sv'))) for name, details in shortcuts], signature='(sa{sv})')


@dbus.service.method(MAIN_IFACE, in_signature='a{sv}', out_signature='o',
                     sender_keyword='sender')
def CreateSession(self, options, sender=None):
    handle = request_path(sender, options['handle_token'])
    session = f'{MAIN_OBJ}/session/{sender[1:].replace(".", "_")}/{options["session_handle_token"]}'
    self.sessions.append(session)
    self.wanted = options.get('shortcuts', [])
    results = {'session_handle': dbus.String(session)}
    if self.params['holds'] == 'create':
        results['shortcuts'] = bound(self.wanted, self.params['trigger'])
    from gi.repository import GLib
    GLib.idle_add(lambda: respond(self, handle, self.params['create'], results))
    return dbus.ObjectPath(handle)


@dbus.service.method(MAIN_IFACE, in_signature='oa{sv}', out_signature='o',
                     sender_keyword='sender')
def ListShortcuts(self, session, options, sender=None):
    handle = request_path(sender, options['handle_token'])
    held = self.wanted if self.params['holds'] == 'list' else []
    from gi.repository import GLib
    GLib.idle_add(lambda: respond(self, handle, self.params['list'],
                                  {'shortcuts': bound(held, self.params['trigger'])}))
    return dbus.ObjectPath(handle)


@dbus.service.method(MAIN_IFACE, in_signature='oa(sa{sv})sa{sv}', out_signature='o',
                     sender_keyword='sender')
def BindShortcuts(self, session, shortcuts, parent_window, options, sender=None):
    handle = request_path(sender, options['handle_token'])
    from gi.repository import GLib
    GLib.idle_add(lambda: respond(self, handle, self.params['bind'],
                                  {'shortcuts': bound(shortcuts, self.params['trigger'])}))
    return dbus.ObjectPath(handle)


@dbus.service.method(MOCK_IFACE, in_signature='st', out_signature='t')
def Activate(self, shortcut, timestamp):
    sent = time.monotonic_ns()
    self._emit_signal(MAIN_IFACE, 'Activated', 'osta{sv}',
                      [dbus.ObjectPath(self.sessions[-1]), shortcut, dbus.UInt64(timestamp),
                       dbus.Dictionary({}, signature='sv')], {})
    return dbus.UInt64(sent)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def ChangeTrigger(self, trigger):
    shortcuts = dbus.Array([dbus.Struct(('send', dbus.Dictionary(
        {'description': 'Send the message', 'trigger_description': trigger},
        signature='sv')))], signature='(sa{sv})')
    self._emit_signal(MAIN_IFACE, 'ShortcutsChanged', 'oa(sa{sv})',
                      [dbus.ObjectPath(self.sessions[-1]), shortcuts], {})


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def CloseSession(self):
    self._emit_signal('org.freedesktop.portal.Session', 'Closed', 'a{sv}',
                      [dbus.Dictionary({}, signature='sv')], {'path': self.sessions[-1]})
