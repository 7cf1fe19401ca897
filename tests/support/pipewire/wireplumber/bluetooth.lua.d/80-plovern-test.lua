-- No Bluetooth in the private test server (it would need D-Bus).
bluez_monitor.enabled = false
