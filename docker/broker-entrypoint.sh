#!/bin/sh
# Writes the broker's password file for MQTT_USER / MQTT_PASSWORD (the
# simulator's defaults when unset) and runs mosquitto in the foreground.
set -eu
mkdir -p /run/mosquitto
chown mosquitto:mosquitto /run/mosquitto
mosquitto_passwd -b -c /run/mosquitto/passwd "${MQTT_USER:-brok_demo}" "${MQTT_PASSWORD:-brok_demo}"
chown mosquitto:mosquitto /run/mosquitto/passwd
chmod 0600 /run/mosquitto/passwd
exec mosquitto -c /etc/mosquitto/devuvivi.conf
