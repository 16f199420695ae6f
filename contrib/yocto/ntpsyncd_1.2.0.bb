SUMMARY = "Time synchronisation daemon and settings client library of the network camera"
DESCRIPTION = "ntpsyncd keeps the camera's clock in step with an NTP server; \
libsettings_client is the C-callable client of the camera's settings server."
LICENSE = "CLOSED"

# Where your copy of the sources lives (see contrib/README.md). SRCREV is
# the commit of release 1.2.0 (the same one contrib/buildroot pins); a
# recipe that follows the branch is a separate ntpsyncd_git.bb with
# PV = "1.2.0+git" and SRCREV = "${AUTOREV}".
SRC_URI = "git://git.example.com/camera/ntpsyncd.git;protocol=https;branch=main"
SRCREV = "4df77d9b2b714d00a21f6d336601de3596c0e16e"

inherit cmake update-rc.d systemd

# Tests need GoogleTest and the build machine's kernel IPC: not here. The
# project installs the init script as ${sysconfdir}/init.d/ntpsyncd, the
# unit and the ifupdown hook; each file once, where it is used.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF \
                 -DNTPSYNCD_SYSTEMD_UNIT_DIR=${systemd_system_unitdir} \
                 -DNTPSYNCD_NETWORK_HOOKS=ifupdown"

# The library: shared (libsettings_client.so.1 in libsettings-client), or
# static in ${PN}-staticdev without "shared". The daemon carries its own
# copy either way and needs only the C library.
PACKAGECONFIG ??= "shared"
PACKAGECONFIG[shared] = "-DBUILD_SHARED_LIBS=ON,-DBUILD_SHARED_LIBS=OFF"

PACKAGES =+ "libsettings-client"
FILES:libsettings-client = "${libdir}/libsettings_client.so.*"

# The init script has the unit's name, so systemd's SysV generator never
# makes a second unit of it where both init systems are enabled.
INITSCRIPT_NAME = "ntpsyncd"
INITSCRIPT_PARAMS = "defaults 49"
SYSTEMD_SERVICE:${PN} = "ntpsyncd.service"
