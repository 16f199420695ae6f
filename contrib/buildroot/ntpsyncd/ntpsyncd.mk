################################################################################
#
# ntpsyncd
#
################################################################################

NTPSYNCD_VERSION = 1.1.0
# Where your copy of the sources lives (see contrib/README.md).
NTPSYNCD_SITE = https://git.example.com/camera/ntpsyncd.git
NTPSYNCD_SITE_METHOD = git
NTPSYNCD_LICENSE = Proprietary
NTPSYNCD_INSTALL_STAGING = YES

# cmake-package passes the build type, the prefix /usr, BUILD_TESTING=OFF
# and BUILD_SHARED_LIBS (shared with BR2_SHARED_LIBS or
# BR2_SHARED_STATIC_LIBS, static otherwise); nothing more is needed.
NTPSYNCD_CONF_OPTS =

# The project installs the init script, the systemd unit and the hooks
# under /usr/share/ntpsyncd; they are put where the target's init system
# and udhcpc look for them.
define NTPSYNCD_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(TARGET_DIR)/usr/share/ntpsyncd/S49ntpsyncd \
		$(TARGET_DIR)/etc/init.d/S49ntpsyncd
endef

define NTPSYNCD_INSTALL_INIT_SYSTEMD
	$(INSTALL) -D -m 0644 $(TARGET_DIR)/usr/share/ntpsyncd/ntpsyncd.service \
		$(TARGET_DIR)/usr/lib/systemd/system/ntpsyncd.service
endef

ifeq ($(BR2_PACKAGE_BUSYBOX),y)
define NTPSYNCD_INSTALL_UDHCPC_HOOK
	$(INSTALL) -D -m 0755 $(TARGET_DIR)/usr/share/ntpsyncd/network-up/udhcpc \
		$(TARGET_DIR)/usr/share/udhcpc/default.script.d/ntpsyncd
endef
NTPSYNCD_POST_INSTALL_TARGET_HOOKS += NTPSYNCD_INSTALL_UDHCPC_HOOK
endif

$(eval $(cmake-package))
