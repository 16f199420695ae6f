################################################################################
#
# ntpsyncd
#
################################################################################

# A commit of the project's repository (release 1.2.0); ntpsyncd.hash holds
# the sha256 of the archive Buildroot makes of it. Both change together.
NTPSYNCD_VERSION = 4df77d9b2b714d00a21f6d336601de3596c0e16e
# Where your copy of the sources lives (see contrib/README.md).
NTPSYNCD_SITE = https://git.example.com/camera/ntpsyncd.git
NTPSYNCD_SITE_METHOD = git
NTPSYNCD_LICENSE = Proprietary
# The camera's own sources: never copied into the legal-info bundle.
NTPSYNCD_REDISTRIBUTE = NO
NTPSYNCD_INSTALL_STAGING = YES

# cmake-package passes the build type, the prefix /usr, BUILD_TESTING=OFF
# and BUILD_SHARED_LIBS (shared with BR2_SHARED_LIBS or
# BR2_SHARED_STATIC_LIBS, static otherwise). The project's own install puts
# the unit (systemd) and the network-up hooks where their programs look;
# the init script is this package's S49ntpsyncd.
ifeq ($(BR2_PACKAGE_NTPSYNCD_DAEMON),y)
NTPSYNCD_HOOKS = \
	$(if $(BR2_PACKAGE_BUSYBOX),udhcpc) \
	$(if $(BR2_PACKAGE_IFUPDOWN)$(BR2_PACKAGE_IFUPDOWN_SCRIPTS),ifupdown) \
	$(if $(BR2_PACKAGE_NETWORK_MANAGER),networkmanager)
NTPSYNCD_CONF_OPTS += \
	-DNTPSYNCD_DAEMON=ON \
	-DNTPSYNCD_INIT_SYSTEMS="$(if $(BR2_INIT_SYSTEMD),systemd)" \
	-DNTPSYNCD_SYSTEMD_UNIT_DIR=/usr/lib/systemd/system \
	-DNTPSYNCD_NETWORK_HOOKS="$(subst $(space),;,$(strip $(NTPSYNCD_HOOKS)))"

define NTPSYNCD_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(NTPSYNCD_PKGDIR)/S49ntpsyncd \
		$(TARGET_DIR)/etc/init.d/S49ntpsyncd
endef
else
NTPSYNCD_CONF_OPTS += -DNTPSYNCD_DAEMON=OFF
endif

$(eval $(cmake-package))
