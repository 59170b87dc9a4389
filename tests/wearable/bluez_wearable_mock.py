'''A BlueZ daemon with wearables on it, for the BlueZ central's tests.

python-dbusmock's bluez5 template (the object manager, adapters, devices)
extended with what the wearable needs: its GATT services and
characteristics, notifications as Value changes, the battery either as a
GATT characteristic or, as BlueZ's battery plugin shows it, as
org.bluez.Battery1 only, advertisements of a device BlueZ already knows
(an RSSI change) and a dropped link. Started by the test itself:
python3 -m dbusmock --system -t THIS_FILE, on a private bus.
'''

import dbus
from gi.repository import GLib

from dbusmock import mockobject
# The bluez5 template's adapters, devices and mock methods, loaded with this
# template (dbusmock picks the D-Bus methods out of this module's names).
from dbusmock.templates.bluez5 import *  # noqa: F401,F403 pylint: disable=wildcard-import,unused-wildcard-import
from dbusmock.templates import bluez5

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = 'org.bluez.Mock'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
BATTERY_IFACE = 'org.bluez.Battery1'
OBJECT_MANAGER_IFACE = 'org.freedesktop.DBus.ObjectManager'

AUDIO_SERVICE = '19b10000-e8f2-537e-4f6c-d104768a1214'
AUDIO_DATA = '19b10001-e8f2-537e-4f6c-d104768a1214'
CODEC = '19b10002-e8f2-537e-4f6c-d104768a1214'
BUTTON_SERVICE = '23ba7924-0000-1000-7450-346eac492e92'
BUTTON = '23ba7925-0000-1000-7450-346eac492e92'
BATTERY_SERVICE = '0000180f-0000-1000-8000-00805f9b34fb'
BATTERY_LEVEL = '00002a19-0000-1000-8000-00805f9b34fb'


def load(mock, parameters):
    bluez5.load(mock, parameters)
    mock.chars = {}  # (device address, uuid) -> object path


def device_path(address):
    return '/org/bluez/hci0/dev_' + address.replace(':', '_').upper()


def emit_added(path, interface, props):
    manager = mockobject.objects['/']
    manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                       [dbus.ObjectPath(path), {interface: props}])


def set_props(obj, interface, changes):
    for name, value in changes.items():
        obj.props[interface][name] = value
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [interface, changes, []])


def connect(device):
    if device.props[DEVICE_IFACE].get('Blocked'):
        raise dbus.exceptions.DBusException('Connection refused', name='org.bluez.Error.Failed')
    set_props(device, DEVICE_IFACE, {'Connected': dbus.Boolean(True, variant_level=1),
                                     'ServicesResolved': dbus.Boolean(True, variant_level=1)})


def disconnect(device):
    set_props(device, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False, variant_level=1),
                                     'Connected': dbus.Boolean(False, variant_level=1)})


def read_value(char, _options):
    if not mockobject.objects[char.props[CHAR_IFACE]['Service']].device_connected():
        raise dbus.exceptions.DBusException('Not connected', name='org.bluez.Error.NotConnected')
    return char.props[CHAR_IFACE]['Value']


def start_notify(char):
    set_props(char, CHAR_IFACE, {'Notifying': dbus.Boolean(True, variant_level=1)})


def stop_notify(char):
    set_props(char, CHAR_IFACE, {'Notifying': dbus.Boolean(False, variant_level=1)})


def add_service(mock, dev_path, index, uuid):
    path = f'{dev_path}/service{index:04x}'
    props = {'UUID': dbus.String(uuid, variant_level=1),
             'Primary': dbus.Boolean(True, variant_level=1),
             'Device': dbus.ObjectPath(dev_path, variant_level=1)}
    mock.AddObject(path, SERVICE_IFACE, props, [])
    service = mockobject.objects[path]
    service.device_connected = lambda: bool(mockobject.objects[dev_path].props[DEVICE_IFACE]['Connected'])
    emit_added(path, SERVICE_IFACE, props)
    return path


def add_char(mock, address, service_path, index, uuid, flags, value):
    path = f'{service_path}/char{index:04x}'
    props = {'UUID': dbus.String(uuid, variant_level=1),
             'Service': dbus.ObjectPath(service_path, variant_level=1),
             'Flags': dbus.Array(flags, signature='s', variant_level=1),
             'Value': dbus.Array(value, signature='y', variant_level=1),
             'Notifying': dbus.Boolean(False, variant_level=1)}
    mock.AddObject(path, CHAR_IFACE, props, [
        ('ReadValue', 'a{sv}', 'ay', read_value),
        ('StartNotify', '', '', start_notify),
        ('StopNotify', '', '', stop_notify),
    ])
    emit_added(path, CHAR_IFACE, props)
    mock.chars[(address.upper(), uuid)] = path


@dbus.service.method(MOCK_IFACE, in_signature='ssyb', out_signature='s')
def AddWearable(self, address, name, battery, battery_plugin):
    '''A wearable comes into range: its audio service advertised, its codec
    Opus, its battery `battery`; with `battery_plugin` the level is only on
    org.bluez.Battery1, as BlueZ's battery plugin shows it.'''
    path = device_path(address)
    # As BlueZ announces a device it has just heard: with the services it
    # advertises and its signal strength.
    props = {
        'Address': dbus.String(address, variant_level=1),
        'AddressType': dbus.String('random', variant_level=1),
        'Name': dbus.String(name, variant_level=1),
        'Alias': dbus.String(name, variant_level=1),
        'UUIDs': dbus.Array([AUDIO_SERVICE, BUTTON_SERVICE], signature='s', variant_level=1),
        'Paired': dbus.Boolean(False, variant_level=1),
        'Connected': dbus.Boolean(False, variant_level=1),
        'Trusted': dbus.Boolean(False, variant_level=1),
        'Blocked': dbus.Boolean(False, variant_level=1),
        'Adapter': dbus.ObjectPath('/org/bluez/hci0', variant_level=1),
        'RSSI': dbus.Int16(-61, variant_level=1),
        'ServicesResolved': dbus.Boolean(False, variant_level=1),
    }
    self.AddObject(path, DEVICE_IFACE, props, [('Connect', '', '', connect), ('Disconnect', '', '', disconnect)])
    emit_added(path, DEVICE_IFACE, props)
    device = mockobject.objects[path]
    audio = add_service(self, path, 0x10, AUDIO_SERVICE)
    add_char(self, address, audio, 0x11, AUDIO_DATA, ['read', 'notify'], [])
    add_char(self, address, audio, 0x14, CODEC, ['read'], [20])
    button = add_service(self, path, 0x20, BUTTON_SERVICE)
    add_char(self, address, button, 0x21, BUTTON, ['read', 'notify'], [0])
    if battery_plugin:
        device.AddProperties(BATTERY_IFACE, {'Percentage': dbus.Byte(battery, variant_level=1)})
        emit_added(path, BATTERY_IFACE, {'Percentage': dbus.Byte(battery, variant_level=1)})
    else:
        service = add_service(self, path, 0x30, BATTERY_SERVICE)
        add_char(self, address, service, 0x31, BATTERY_LEVEL, ['read', 'notify'], [battery])
    return path


@dbus.service.method(MOCK_IFACE, in_signature='ssay', out_signature='')
def Notify(self, address, uuid, value):
    '''The wearable notifies `value` on its characteristic `uuid`.'''
    char = mockobject.objects[self.chars[(address.upper(), uuid)]]
    set_props(char, CHAR_IFACE, {'Value': dbus.Array(value, signature='y', variant_level=1)})


@dbus.service.method(MOCK_IFACE, in_signature='ssaaayu', out_signature='')
def Stream(self, address, uuid, ticks, interval_ms):
    '''The wearable streams on its characteristic `uuid`: each tick's values
    notified in turn, the first tick before the call returns and one every
    `interval_ms` after it, on a schedule that does not drift; the stream
    ends early when the link drops.'''
    char = mockobject.objects[self.chars[(address.upper(), uuid)]]
    device = mockobject.objects[device_path(address)]
    pending = [list(values) for values in ticks]
    start = GLib.get_monotonic_time()
    sent = 0

    def later():
        tick()
        return False  # one shot: tick() schedules the next

    def tick():
        nonlocal sent
        if not pending or not device.props[DEVICE_IFACE]['Connected']:
            return
        for value in pending.pop(0):
            set_props(char, CHAR_IFACE, {'Value': dbus.Array(value, signature='y', variant_level=1)})
        sent += 1
        if pending:
            due = start + sent * interval_ms * 1000
            GLib.timeout_add(max(0, (due - GLib.get_monotonic_time()) // 1000), later)

    tick()


@dbus.service.method(MOCK_IFACE, in_signature='sy', out_signature='')
def SetBattery(self, address, level):
    '''The battery level changes, wherever BlueZ shows it.'''
    device = mockobject.objects[device_path(address)]
    if BATTERY_IFACE in device.props:
        set_props(device, BATTERY_IFACE, {'Percentage': dbus.Byte(level, variant_level=1)})
    else:
        Notify(self, address, BATTERY_LEVEL, [level])


@dbus.service.method(MOCK_IFACE, in_signature='sn', out_signature='')
def Advertise(_self, address, rssi):
    '''A device BlueZ already knows advertises again: BlueZ adds no object,
    it only updates the device's RSSI.'''
    device = mockobject.objects[device_path(address)]
    set_props(device, DEVICE_IFACE, {'RSSI': dbus.Int16(rssi, variant_level=1)})


@dbus.service.method(MOCK_IFACE, in_signature='su', out_signature='')
def KeepAdvertising(_self, address, interval_ms):
    '''The wearable advertises every `interval_ms` until it is connected, as
    a real one does: BlueZ, which knows it already, updates its RSSI each
    time. A scan that starts late still hears it.'''
    device = mockobject.objects[device_path(address)]

    def advertise():
        if device.props[DEVICE_IFACE]['Connected']:
            return False
        set_props(device, DEVICE_IFACE, {'RSSI': dbus.Int16(-61, variant_level=1)})
        return True

    GLib.timeout_add(interval_ms, advertise)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def DropWearable(_self, address):
    '''The link drops (out of range): the device is no longer connected.'''
    disconnect(mockobject.objects[device_path(address)])


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetPowered(_self, powered):
    '''The adapter's radio is switched on or off.'''
    set_props(mockobject.objects['/org/bluez/hci0'], 'org.bluez.Adapter1',
              {'Powered': dbus.Boolean(powered, variant_level=1)})
