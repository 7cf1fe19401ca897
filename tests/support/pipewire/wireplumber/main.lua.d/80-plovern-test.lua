-- The private test server has no hardware and no D-Bus: without these the
-- session manager looks for sound cards, cameras and the flatpak portal, and
-- exits at start-up when it cannot reach D-Bus. Sorts after the *-config
-- files that enable them and before 90-enable-all.lua that acts on it.
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
