"""Private sshd daemons on loopback ports, for the fleet test to reach its hosts over ssh.

Each daemon has its own host key, configuration, pid file and log in one
directory of the test's temporary tree, runs in the foreground (-D, -e) as a
child of the test, and lets root in with the test's one client key only. No
system service is started and nothing outside the temporary tree is written.
"""

import os
import shutil
import signal
import socket
import subprocess
import time

SSHD = shutil.which('sshd', path='/usr/sbin:/usr/bin:/sbin:/bin') or '/usr/sbin/sshd'
# sshd run as root will not start without its privilege separation
# directory, /run/sshd, which only the system's ssh service makes. Where it
# is missing the daemon gets a mount namespace of its own with a private
# tmpfs on /run, so that the host's /run is left as it is.
PRIVATE_RUN = ('mount -t tmpfs -o mode=0755 fleet-test /run && mkdir -m 0755 /run/sshd && exec "$@"')


def make_key(path):
    """An ed25519 key pair without a passphrase at PATH and PATH.pub; returns the public line."""
    subprocess.run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-C', 'fleet-test', '-f', path],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(path + '.pub') as f:
        return f.read().strip()


def client_options(known_hosts):
    """The ssh client's options: no configuration file and no known_hosts but KNOWN_HOSTS, whose keys
    must match, so that nothing under the account's ~/.ssh is read or written."""
    return ' '.join(['-F /dev/null', '-o UserKnownHostsFile=%s' % known_hosts,
                     '-o GlobalKnownHostsFile=/dev/null', '-o StrictHostKeyChecking=yes',
                     '-o UpdateHostKeys=no', '-o IdentitiesOnly=yes', '-o BatchMode=yes'])


class Sshd:
    """One sshd on 127.0.0.1:PORT whose files all live in DIRECTORY.

    AUTHORIZED_KEYS is the file of keys that may log in as root; SESSION_ENV
    the variables every session gets (the test's temporary directory and a
    home of its own instead of root's)."""

    def __init__(self, directory, port, authorized_keys, session_env):
        os.makedirs(directory)
        self.port = port
        self.host_key = make_key(os.path.join(directory, 'host_ed25519'))
        self.config = os.path.join(directory, 'sshd_config')
        self.log_path = os.path.join(directory, 'sshd.log')
        self.proc = None
        with open(self.config, 'w') as f:
            f.write('\n'.join([
                'Port %d' % port,
                'ListenAddress 127.0.0.1',
                'HostKey %s' % os.path.join(directory, 'host_ed25519'),
                'PidFile %s' % os.path.join(directory, 'sshd.pid'),
                'AuthorizedKeysFile %s' % authorized_keys,
                # The keys file sits in the world-writable temporary directory,
                # which the strict check of every directory above it refuses.
                'StrictModes no',
                'UsePAM no',
                'AllowUsers root',
                'PermitRootLogin prohibit-password',
                'AuthenticationMethods publickey',
                'PasswordAuthentication no',
                'KbdInteractiveAuthentication no',
                'UseDNS no',
                'PrintMotd no',
                'PrintLastLog no',
                'MaxStartups 50',
                'MaxSessions 50',
                'Subsystem sftp internal-sftp',
                'SetEnv %s' % ' '.join('%s=%s' % item for item in sorted(session_env.items())),
                '',
            ]))

    def known_host(self):
        """This daemon's line of a known_hosts file."""
        return '[127.0.0.1]:%d %s' % (self.port, ' '.join(self.host_key.split()[:2]))

    def start(self, timeout=20):
        """Starts the daemon and returns once it greets on its port; raises with its log otherwise."""
        argv = [SSHD, '-D', '-e', '-f', self.config]
        if not os.path.isdir('/run/sshd'):
            argv = ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', PRIVATE_RUN, 'sh'] + argv
        with open(self.log_path, 'w') as log:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                with socket.create_connection(('127.0.0.1', self.port), timeout=2) as s:
                    if s.recv(64).startswith(b'SSH-2.0-'):
                        return
            except OSError:
                time.sleep(0.1)
        self.stop()
        with open(self.log_path) as f:
            raise SystemExit('sshd on port %d did not start: %s' % (self.port, f.read()[-2000:]))

    def sessions(self):
        """The pids of the daemon's connection processes."""
        if self.proc is None:
            return []
        found = []
        for name in os.listdir('/proc'):
            try:
                with open('/proc/%s/stat' % name) as f:
                    fields = f.read().rsplit(')', 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[1]) == self.proc.pid and fields[0] != 'Z':
                found.append(int(name))
        return found

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def processes_under(path):
    """pid -> command line of every live process whose executable, working directory or command
    line lies under PATH (servers of a root there, sshd and ssh with their files there)."""
    found = {}
    prefix = path.rstrip('/') + '/'
    for name in os.listdir('/proc'):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open('/proc/%s/cmdline' % name, 'rb') as f:
                cmdline = f.read().replace(b'\0', b' ').decode('utf-8', 'replace').strip()
        except OSError:
            continue
        links = []
        for link in ('exe', 'cwd'):
            try:
                links.append(os.readlink('/proc/%s/%s' % (name, link)))
            except OSError:
                pass
        if prefix in cmdline or any(link.startswith(prefix) for link in links):
            found[int(name)] = cmdline
    return found


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
