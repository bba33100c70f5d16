#!/usr/bin/env python3
"""Decides whether scripts/run starts a local MQTT broker, and prepares it.

    local_broker.py CONFIG_DIR WORK_DIR

The broker the service will use is the one config/broker.json names (host,
port, user name and password, with the UVIVI_MQTT_* environment variables
over them, as the service reads them), by default 127.0.0.1:1883 with
brok_demo / brok_demo. When that broker is on this machine's loopback and
nothing listens there yet, this writes WORK_DIR/mosquitto.conf and
WORK_DIR/passwd for a mosquitto that listens there and requires those
credentials (and every login of the "credentials_file"), says so on
standard error, prints "HOST PORT" and exits 0. Otherwise it exits 3: a
broker already listens, the broker is elsewhere, or the settings ask for TLS
(the service then reports what it finds itself, also a file it cannot read).
"""

import ipaddress
import json
import os
import shutil
import socket
import subprocess
import sys

NOT_NEEDED = 3


def find_program(name):
    # The broker's programs live in /usr/sbin, which is not on every user's PATH.
    return shutil.which(name) or (f"/usr/sbin/{name}" if os.access(f"/usr/sbin/{name}", os.X_OK) else None)


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def listening(host, port):
    try:
        with socket.create_connection((host.strip("[]"), port), timeout=1):
            return True
    except OSError:
        return False


def read_settings(config_dir):
    settings = {"host": "127.0.0.1", "port": 1883, "username": "brok_demo", "password": "brok_demo"}
    path = os.path.join(config_dir, "broker.json")
    named = ""
    extra_logins, tls = [], False
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        if not isinstance(doc, dict):
            raise ValueError("not an object")
        named = "config/broker.json names {where}, where nothing listens"
        for key in ("host", "port", "username", "password"):
            if key in doc:
                settings[key] = doc[key]
        tls = "tls" in doc
        if "credentials_file" in doc:
            with open(doc["credentials_file"], encoding="utf-8") as f:
                extra_logins = [(c["username"], c["password"]) for c in json.load(f)]
    for key in ("host", "port", "username", "password"):
        value = os.environ.get(f"UVIVI_MQTT_{key.upper()}")
        if value:
            settings[key] = value
            if key in ("host", "port"):
                named = f"UVIVI_MQTT_{key.upper()} names {{where}}, where nothing listens"
    settings["port"] = int(settings["port"])
    if not isinstance(settings["host"], str) or not 1 <= settings["port"] <= 65535:
        raise ValueError("host or port out of range")
    return settings, extra_logins, tls, named


def main():
    config_dir, work_dir = sys.argv[1], sys.argv[2]
    try:
        settings, extra_logins, tls, named = read_settings(config_dir)
    except (OSError, ValueError, KeyError, TypeError):
        return NOT_NEEDED
    host, port = settings["host"], settings["port"]
    if not is_loopback(host) or listening(host, port):
        return NOT_NEEDED
    where = f"{host}:{port}"
    if tls:
        print(f"scripts/run: nothing listens on {where}, and a local broker with TLS is not started here:"
              " start one, or leave out \"tls\"", file=sys.stderr)
        return NOT_NEEDED
    mosquitto, passwd = find_program("mosquitto"), find_program("mosquitto_passwd")
    if not mosquitto or not passwd:
        print(f"scripts/run: no MQTT broker: nothing listens on {where} and mosquitto is not installed.\n"
              "  Install it (sudo apt-get install mosquitto mosquitto-clients), or write config/broker.json\n"
              "  with the host of a broker to use (see the README, Configuration).", file=sys.stderr)
        return 1
    passwd_file = os.path.join(work_dir, "passwd")
    logins = [(settings["username"], settings["password"])] + extra_logins
    users = []
    for user, password in logins:
        if user in users:
            continue
        users.append(user)
        made = subprocess.run([passwd, "-b"] + ([] if os.path.exists(passwd_file) else ["-c"]) +
                              [passwd_file, str(user), str(password)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if made.returncode != 0:
            print(f"scripts/run: the local broker cannot take the user name {user!r}: {made.stderr.strip()}",
                  file=sys.stderr)
            return 1
    os.chmod(passwd_file, 0o644)
    conf = os.path.join(work_dir, "mosquitto.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(f"listener {port} {host.strip('[]')}\nallow_anonymous false\n"
                f"password_file {passwd_file}\npersistence false\n")
    os.chmod(conf, 0o644)
    shown = ", ".join(users[:3]) + (f" and {len(users) - 3} more" if len(users) > 3 else "")
    said = named.format(where=where) if named else f"nothing listens on {where}"
    print(f"scripts/run: {said}: starting a local MQTT broker there (user {shown})", file=sys.stderr)
    print(host.strip("[]"), port)
    return 0


if __name__ == "__main__":
    sys.exit(main())
