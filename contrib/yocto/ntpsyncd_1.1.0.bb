SUMMARY = "Time synchronisation daemon and settings client library of the network camera"
DESCRIPTION = "ntpsyncd keeps the camera's clock in step with an NTP server; \
libsettings_client is the C-callable client of the camera's settings server."
LICENSE = "CLOSED"

# Where your copy of the sources lives (see contrib/README.md).
SRC_URI = "git://git.example.com/camera/ntpsyncd.git;protocol=https;branch=main"
SRCREV = "${AUTOREV}"
S = "${WORKDIR}/git"

inherit cmake update-rc.d systemd

# Tests need GoogleTest and run the build machine's kernel IPC: not here.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF"

# The library: shared (libsettings_client.so.1 in ${PN}), or static in
# ${PN}-staticdev without "shared".
PACKAGECONFIG ??= "shared"
PACKAGECONFIG[shared] = "-DBUILD_SHARED_LIBS=ON,-DBUILD_SHARED_LIBS=OFF"

# The network-up hooks call /etc/init.d/S49ntpsyncd by that name.
INITSCRIPT_NAME = "S49ntpsyncd"
INITSCRIPT_PARAMS = "defaults 49"
SYSTEMD_SERVICE:${PN} = "ntpsyncd.service"

do_install:append() {
    install -d ${D}${sysconfdir}/init.d ${D}${systemd_system_unitdir}
    install -m 0755 ${D}${datadir}/ntpsyncd/S49ntpsyncd ${D}${sysconfdir}/init.d/S49ntpsyncd
    install -m 0644 ${D}${datadir}/ntpsyncd/ntpsyncd.service ${D}${systemd_system_unitdir}/ntpsyncd.service
    install -d ${D}${sysconfdir}/network/if-up.d
    install -m 0755 ${D}${datadir}/ntpsyncd/network-up/if-up ${D}${sysconfdir}/network/if-up.d/ntpsyncd
}

FILES:${PN} += "${datadir}/ntpsyncd ${sysconfdir}/network/if-up.d/ntpsyncd"
FILES:${PN}-dev += "${libdir}/cmake/SettingsClient"
FILES:${PN}-staticdev += "${libdir}/libsettings_client.a"
