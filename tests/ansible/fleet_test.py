#!/usr/bin/env python3
"""The larkin.webserver collection on a fleet of three hosts.

    fleet_test.py SOURCE_DIR LAID_OUT_ROOT

Builds the collection tarball with ansible-galaxy, installs it into a private
collections path, runs the offline ansible-test sanity checks, ansible-doc of
every module and the role, and py_compile. Then each host of an inventory
gets its own sshd on a loopback port (reached with ansible_connection: ssh
as root, with a key and known_hosts of the test's own), its own copy of the
laid-out server root below one temporary directory and free loopback ports,
and the playbook is run: first run changes every host, second run changes
none, --check --diff after a change to the hosts' variables reports exactly
that change and alters nothing (as does a dry run on the fresh roots and on
a host whose root is not there), state absent removes an instance and keeps
its archive, a started instance answers GET /, a changed port converges
through larkinctl set and a changed administrator password through
larkinctl admin-password, a port the server cannot bind is rolled back and
reported failed, restarted and reloaded restart and reload, and
config_backup converges the backup store. Every sshd and server is stopped
at the end; a process left behind fails the test.
"""

import base64
import glob
import hashlib
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import textwrap

from loopback_sshd import Sshd, client_options, kill_all, make_key, processes_under

SOURCE, LAID_OUT = sys.argv[1], sys.argv[2]
HOSTS = ('alpha', 'beta', 'gamma')
PASSWORD = 'fleet-secret-Zq81'
NEW_PASSWORD = 'fleet-rotated-Kp27'
failures = []


def check(condition, what):
    print(('ok   ' if condition else 'FAIL ') + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def run(argv, env=None, ok=(0,), cwd=None):
    proc = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.returncode not in ok:
        sys.stderr.write(proc.stdout[-8000:] + proc.stderr[-8000:])
        raise SystemExit('%s: exit status %d' % (' '.join(argv), proc.returncode))
    return proc


def free_ports(count):
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.bind(('127.0.0.1', 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def http_get(port):
    with socket.create_connection(('127.0.0.1', port), timeout=10) as s:
        s.sendall(b'GET / HTTP/1.0\r\n\r\n')
        data = b''
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data.decode('latin-1')
            data += chunk


def serves(port):
    """Whether GET / on PORT answers 200; False when nothing accepts there."""
    try:
        answer = http_get(port)
    except OSError:
        return False
    return answer.startswith('HTTP/1.') and ' 200 ' in answer.split('\r\n', 1)[0]


def tree_state(root):
    """Path, mode, owner and content digest of everything under ROOT but logs."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d != 'logs']
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            digest = ''
            if stat.S_ISREG(st.st_mode):
                with open(path, 'rb') as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            state[os.path.relpath(path, root)] = (st.st_mode, st.st_uid, st.st_gid, digest)
    return state


work = tempfile.mkdtemp(prefix='setup-test.', dir=os.environ.get('TMPDIR', '/tmp'))
# Started by root, the servers drop to nobody, which must reach their roots.
os.chmod(work, 0o755)
roots = dict((h, os.path.join(work, h, 'root')) for h in HOSTS)


def larkinctl(host, *args, ok=(0,)):
    return run([roots[host] + '/bin/https/bin/larkinctl', '--root', roots[host]] + list(args), ok=ok)


def instances(host):
    document = json.loads(larkinctl(host, 'list', '--json').stdout)
    return dict((e['id'], e) for e in document['instances'] if not e.get('admin'))


def status(host, ident):
    entries = json.loads(larkinctl(host, 'status', '--json', ident, ok=(0, 3)).stdout)
    return [e for e in entries if e['id'] == ident][0]


def stop_everything():
    for host, root in roots.items():
        if not os.path.isdir(os.path.join(root, 'https-admserv')):
            continue
        try:
            entries = json.loads(larkinctl(host, 'status', '--json', ok=(0, 1, 3)).stdout)
        except (ValueError, SystemExit):
            continue
        for entry in entries:
            if entry.get('running'):
                subprocess.run([os.path.join(root, entry['id'], 'stop')], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)


def tear_down(sshds):
    """Stops the servers, the ssh connections and the daemons; fails the test for any process left."""
    stop_everything()
    # ansible's persistent ssh connections (ControlPersist) outlive a playbook.
    kill_all(pid for pid, cmdline in processes_under(work).items() if cmdline.startswith('ssh: '))
    for sshd in sshds:
        for _ in range(50):
            if not sshd.sessions():
                break
            time.sleep(0.1)
        sessions = sshd.sessions()
        check(not sessions, 'no ssh session is left on port %d: %s' % (sshd.port, sessions))
        kill_all(sessions)
        sshd.stop()
    left = processes_under(work)
    check(not left, 'no process is left behind: %s' % left)
    kill_all(left)


home = os.path.join(work, 'home')
os.makedirs(home)
env = dict(os.environ)
env.update(
    HOME=home,
    TMPDIR=os.path.join(work, 'tmp'),
    ANSIBLE_COLLECTIONS_PATH=os.path.join(work, 'collections'),
    ANSIBLE_LOCAL_TEMP=os.path.join(work, 'ansible-local'),
    ANSIBLE_REMOTE_TMP=os.path.join(work, 'ansible-remote'),
    ANSIBLE_SSH_CONTROL_PATH_DIR=os.path.join(work, 'cp'),
    ANSIBLE_PIPELINING='1',
    ANSIBLE_STDOUT_CALLBACK='fleet_json',
    ANSIBLE_CALLBACK_PLUGINS=os.path.join(os.path.dirname(os.path.abspath(__file__)), 'callback_plugins'),
    ANSIBLE_NOCOLOR='1',
    ANSIBLE_RETRY_FILES_ENABLED='0',
    ANSIBLE_PYTHON_INTERPRETER=sys.executable,
    ANSIBLE_CONFIG=os.path.join(work, 'no-ansible.cfg'),
    LC_ALL='C.UTF-8',
    # The callback plugin is loaded from the source tree, which stays clean.
    PYTHONDONTWRITEBYTECODE='1',
)
os.makedirs(env['TMPDIR'])


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(textwrap.dedent(text))


def playbook(*args, ok=(0,)):
    proc = run(['ansible-playbook', '-i', os.path.join(work, 'inventory.json')] + list(args), env=env, ok=ok)
    return proc, json.loads(proc.stdout)


def task_results(document, task_name):
    """host -> result of the task named TASK_NAME."""
    found = {}
    for play in document['plays']:
        for task in play['tasks']:
            # Tasks of a role are named "ROLE : NAME".
            if task['task']['name'].split(' : ')[-1] == task_name:
                found.update(task['hosts'])
    return found


sshds = []
try:
    # --- the collection ------------------------------------------------------
    dist = os.path.join(work, 'dist')
    run(['ansible-galaxy', 'collection', 'build', os.path.join(SOURCE, 'ansible'), '--output-path', dist],
        env=env)
    tarballs = glob.glob(os.path.join(dist, 'larkin-webserver-*.tar.gz'))
    check(len(tarballs) == 1, 'ansible-galaxy collection build made one tarball: %s' % tarballs)
    run(['ansible-galaxy', 'collection', 'install', '--offline', '-p', env['ANSIBLE_COLLECTIONS_PATH'],
         tarballs[0]], env=env)
    installed = os.path.join(env['ANSIBLE_COLLECTIONS_PATH'], 'ansible_collections', 'larkin', 'webserver')
    modules = sorted(os.path.basename(p)[:-3] for p in glob.glob(installed + '/plugins/modules/*.py'))
    check(modules == ['config_backup', 'instance', 'server_root'], 'the tarball holds the modules: %s' % modules)

    # The sanity tests that need no download (the others install their
    # tools with pip, which has no index here).
    needs_pip = ('ansible-doc', 'import', 'pep8', 'pylint', 'runtime-metadata', 'validate-modules', 'yamllint')
    sanity = run(['ansible-test', 'sanity', '--python', '%d.%d' % sys.version_info[:2]] +
                 [a for t in needs_pip for a in ('--skip-test', t)], env=env, cwd=installed, ok=(0, 1))
    check(sanity.returncode == 0 and 'Running sanity test "compile"' in sanity.stdout,
          'ansible-test sanity (offline tests) passes')
    if sanity.returncode != 0:
        sys.stderr.write(sanity.stdout[-4000:] + sanity.stderr[-4000:])

    for module in modules:
        doc = run(['ansible-doc', '--json', 'larkin.webserver.' + module], env=env)
        entry = json.loads(doc.stdout)['larkin.webserver.' + module]
        check(entry['doc'].get('options') and entry.get('examples') and entry.get('return'),
              'ansible-doc shows options, examples and return values of %s' % module)
    role_doc = run(['ansible-doc', '-t', 'role', '--json', 'larkin.webserver.server'], env=env)
    role_entry = json.loads(role_doc.stdout)['larkin.webserver.server']
    check(role_entry['entry_points']['main']['options']['larkin_admin_password'].get('required'),
          'ansible-doc shows the role, its password required')
    for path in glob.glob(installed + '/plugins/**/*.py', recursive=True):
        run([sys.executable, '-m', 'py_compile', path])
    check(True, 'py_compile of every Python file')

    # --- the hosts, each behind its own sshd -----------------------------------
    ssh_dir = os.path.join(work, 'ssh')
    os.makedirs(ssh_dir)
    client_key = os.path.join(ssh_dir, 'client_ed25519')
    authorized_keys = os.path.join(ssh_dir, 'authorized_keys')
    with open(authorized_keys, 'w') as f:
        f.write(make_key(client_key) + '\n')
    # Sessions keep to the temporary tree: its TMPDIR, a home that is not root's.
    session_env = dict(TMPDIR=env['TMPDIR'], HOME=os.path.join(work, 'remote-home'), LC_ALL='C.UTF-8')
    os.makedirs(session_env['HOME'])
    ports = iter(free_ports(len(HOSTS) + 17))
    sshds = [Sshd(os.path.join(ssh_dir, host), next(ports), authorized_keys, session_env) for host in HOSTS]
    known_hosts = os.path.join(ssh_dir, 'known_hosts')
    with open(known_hosts, 'w') as f:
        f.write(''.join(sshd.known_host() + '\n' for sshd in sshds))
    for sshd in sshds:
        sshd.start()
    connection = dict((host, dict(ansible_connection='ssh', ansible_host='127.0.0.1', ansible_port=sshd.port,
                                  ansible_user='root', ansible_ssh_private_key_file=client_key,
                                  ansible_ssh_common_args=client_options(known_hosts)))
                      for host, sshd in zip(HOSTS, sshds))

    # --- the fleet -------------------------------------------------------------
    for host in HOSTS:
        os.makedirs(os.path.dirname(roots[host]))
        os.chmod(os.path.dirname(roots[host]), 0o755)
        run(['cp', '-a', LAID_OUT, roots[host]])
    # gamma's coresetup is a wrapper that notes the mode of the install cache
    # it is given, then runs the real one.
    seen = os.path.join(work, 'cache-seen')
    real = roots['gamma'] + '/bin/https/bin/coresetup.real'
    os.rename(roots['gamma'] + '/bin/https/bin/coresetup', real)
    write(roots['gamma'] + '/bin/https/bin/coresetup', '''\
        #!/bin/sh
        for a; do case $prev in -f) stat -c '%%a %%n' "$a" >>'%s'; grep -c '^AdminPassword=%s$' "$a" >>'%s';; esac; prev=$a; done
        exec '%s' "$@"
        ''' % (seen, PASSWORD, seen, real))
    os.chmod(roots['gamma'] + '/bin/https/bin/coresetup', 0o755)

    hostvars = {}
    for host in HOSTS:
        hostvars[host] = dict(connection[host], larkin_server_root=roots[host],
                              larkin_http_port=next(ports), larkin_admin_port=next(ports),
                              larkin_server_name=host + '.example.com')
    hostvars['alpha']['larkin_instances'] = [dict(id='shop', port=next(ports), state='started')]
    hostvars['beta']['larkin_instances'] = [dict(id='blog', port=next(ports)),
                                            dict(id='old', port=next(ports))]
    hostvars['gamma']['larkin_instances'] = [dict(id='api', port=next(ports), state='stopped')]
    extra_port = next(ports)
    moved_port = next(ports)
    held_port = next(ports)

    def write_inventory():
        inventory = dict(all=dict(hosts=hostvars, vars=dict(larkin_admin_password=PASSWORD)))
        write(os.path.join(work, 'inventory.json'), json.dumps(inventory, indent=1))

    write_inventory()
    site = os.path.join(work, 'site.yml')
    write(site, '''\
        - hosts: all
          gather_facts: false
          roles:
            - larkin.webserver.server
        ''')

    # The config_backup tasks on alpha's www (or the hosts in backup_hosts);
    # each runs only when its variable is given.
    backups = os.path.join(work, 'backups.yml')
    write(backups, '''\
        - hosts: "{{ backup_hosts | default('alpha') }}"
          gather_facts: false
          tasks:
            - name: snapshot
              larkin.webserver.config_backup:
                server_root: "{{ larkin_server_root }}"
                instance: www
                action: snapshot
                force: "{{ force_snapshot | default(false) }}"
                comment: "{{ comment }}"
              when: comment is defined
            - name: prune
              larkin.webserver.config_backup:
                server_root: "{{ larkin_server_root }}"
                instance: www
                action: prune
                keep: "{{ keep }}"
              when: keep is defined
            - name: restore
              larkin.webserver.config_backup:
                server_root: "{{ larkin_server_root }}"
                instance: www
                action: restore
                tag: "{{ restore_tag }}"
              when: restore_tag is defined
            - name: limits
              larkin.webserver.config_backup:
                server_root: "{{ larkin_server_root }}"
                instance: www
                action: limits
                keep: "{{ limit_keep }}"
              when: limit_keep is defined
        ''')

    # Every host answers over its own sshd, as root.
    reach = os.path.join(work, 'reach.yml')
    write(reach, '''\
        - hosts: all
          gather_facts: false
          tasks:
            - name: reach
              ansible.builtin.shell: echo "$SSH_CONNECTION" && id -u
              changed_when: false
        ''')
    proc, reached = playbook(reach)
    for host, sshd in zip(HOSTS, sshds):
        lines = task_results(reached, 'reach')[host].get('stdout_lines', [])
        check(len(lines) == 2 and lines[0].split()[-1] == str(sshd.port) and lines[1] == '0',
              '%s is reached over ssh on port %d as root: %s' % (host, sshd.port, lines))

    # A dry run on the fresh roots: everything would change, nothing does. So
    # too on delta (through alpha's sshd), whose root is not even laid out.
    hostvars['delta'] = dict(connection['alpha'], larkin_server_root=os.path.join(work, 'delta', 'root'),
                             larkin_http_port=1, larkin_admin_port=2, larkin_server_name='delta.example.com',
                             larkin_instances=[dict(id='shop', port=3, state='started')])
    write_inventory()
    fresh = dict((h, tree_state(roots[h])) for h in HOSTS)
    proc, dry = playbook(site, '--check', '--diff')
    for host in HOSTS + ('delta',):
        stats = dry['stats'][host]
        check(stats['changed'] == 2 and stats['failures'] == 0, '--check on fresh %s: %s' % (host, stats))
        results = task_results(dry, 'Converge the instances')[host]['results']
        check(sum(1 for r in results if r.get('changed')) == len(hostvars[host]['larkin_instances']),
              '--check on fresh %s: every instance would be made' % host)
    for host in HOSTS:
        check(tree_state(roots[host]) == fresh[host], '--check on fresh %s altered nothing' % host)
    check([r['actions'] for r in task_results(dry, 'Converge the instances')['delta']['results']] ==
          [['install', 'start']], '--check on delta predicts install and start')
    check(not os.path.exists(os.path.join(work, 'delta')), '--check on delta made nothing')
    check(PASSWORD not in proc.stdout + proc.stderr, 'the admin password is not in the --diff output')
    # A backup task on an instance the dry run only predicted is skipped.
    proc, dry = playbook(backups, '--check', '-e', 'comment=fresh backup_hosts=alpha:delta')
    for host in ('alpha', 'delta'):
        snap = task_results(dry, 'snapshot')[host]
        check(dry['stats'][host]['failures'] == 0 and snap.get('skipped') and
              'does not exist yet' in snap.get('msg', ''),
              '--check snapshot on fresh %s is skipped: %s' % (host, snap.get('msg')))
    check(tree_state(roots['alpha']) == fresh['alpha'], '--check snapshot on fresh alpha altered nothing')
    del hostvars['delta']
    write_inventory()

    # First run: every host changes.
    proc, first = playbook(site)
    for host in HOSTS:
        stats = first['stats'][host]
        check(stats['changed'] > 0 and stats['failures'] == 0, 'first run changes %s: %s' % (host, stats))
    check(PASSWORD not in proc.stdout + proc.stderr, 'the admin password is not in the playbook output')
    for host in HOSTS:
        have = instances(host)
        wanted = ['https-www'] + ['https-' + i['id'] for i in hostvars[host]['larkin_instances']]
        check(sorted(have) == sorted(wanted), '%s has %s: %s' % (host, wanted, sorted(have)))
        check(all(e['whole'] for e in have.values()), '%s: every instance is whole' % host)
    check(instances('alpha')['https-shop']['running'], 'alpha: shop runs')
    check(not instances('gamma')['https-api']['running'], 'gamma: api is stopped')
    shop_port = hostvars['alpha']['larkin_instances'][0]['port']
    answer = http_get(shop_port)
    check(answer.startswith('HTTP/1.') and ' 200 ' in answer.split('\r\n', 1)[0],
          'the started instance answers GET /: %r' % answer[:80])
    with open(seen) as f:
        noted = f.read().split()
    check(len(noted) == 3 and noted[0] == '600' and noted[2] == '1',
          'coresetup got a mode 0600 cache with the password: %s' % noted[:1])
    check(len(noted) == 3 and not os.path.exists(noted[1]), 'the install cache is removed afterwards')
    check(os.listdir(env['TMPDIR']) == [], 'nothing is left in the temporary directory: %s'
          % os.listdir(env['TMPDIR']))

    # Second run: nothing changes.
    proc, second = playbook(site)
    for host in HOSTS:
        stats = second['stats'][host]
        check(stats['changed'] == 0 and stats['failures'] == 0, 'second run changes nothing on %s: %s'
              % (host, stats))

    # The hosts' variables change (a new instance on beta, alpha's shop on
    # another port, gamma's administrator password): --check --diff reports
    # exactly that and writes nothing.
    before = dict((h, tree_state(roots[h])) for h in HOSTS)
    hostvars['beta']['larkin_instances'].append(dict(id='extra', port=extra_port))
    hostvars['alpha']['larkin_instances'][0]['port'] = moved_port
    hostvars['gamma']['larkin_admin_password'] = NEW_PASSWORD
    write_inventory()
    proc, dry = playbook(site, '--check', '--diff')
    for host in HOSTS:
        stats = dry['stats'][host]
        check(stats['changed'] == 1 and stats['failures'] == 0, '--check --diff: changes on %s: %s' % (host, stats))
    shop = task_results(dry, 'Converge the instances')['alpha']['results'][0]
    shop_diff = ''.join(d.get('prepared', '') for d in shop.get('diff') or [])
    check(shop.get('actions') == ['set'] and shop.get('set', {}).get('result') == 'would-change' and
          '+' in shop_diff and str(moved_port) in shop_diff and str(shop_port) in shop_diff,
          'alpha: the port change would be set, its diff shown: %s %r' % (shop.get('actions'), shop_diff[:300]))
    gamma = task_results(dry, 'Configure the server root')['gamma']
    check(gamma.get('changed') and gamma.get('applied') == ['admin_password'],
          'gamma: the new administrator password would be applied: %s' % gamma.get('applied'))
    check(NEW_PASSWORD not in proc.stdout + proc.stderr, 'the new admin password is not in the --diff output')
    hostvars['alpha']['larkin_instances'][0]['port'] = shop_port
    del hostvars['gamma']['larkin_admin_password']
    beta = task_results(dry, 'Converge the instances')['beta']
    changed = [r for r in beta['results'] if r.get('changed')]
    check([r['item']['id'] for r in changed] == ['extra'], 'only the new instance would change on beta')
    if changed:
        diffs = changed[0].get('diff') or []
        headers = [d.get('after_header', '') for d in diffs]
        server_xml = [d for d in diffs if d.get('after_header', '').endswith('/https-extra/config/server.xml')]
        check(len(server_xml) == 1 and str(extra_port) in server_xml[0]['after'],
              'the diff shows the new server.xml with its port: %s' % headers)
        check(all(h.startswith(roots['beta'] + '/') and 'https-extra' in h for h in headers),
              'the diff shows only the new instance\'s configuration files: %s' % headers)
    for host in HOSTS:
        check(tree_state(roots[host]) == before[host], '--check altered nothing on %s' % host)

    # state: absent removes an instance and keeps its archive.
    hostvars['beta']['larkin_instances'] = [dict(id='blog', port=hostvars['beta']['larkin_instances'][0]['port']),
                                            dict(id='old', state='absent')]
    write_inventory()
    proc, removal = playbook(site)
    check(removal['stats']['beta']['changed'] == 1 and all(
        removal['stats'][h]['changed'] == 0 for h in ('alpha', 'gamma')), 'absent changes beta only')
    check(sorted(instances('beta')) == ['https-blog', 'https-www'], 'beta: old is gone')
    check(not os.path.exists(roots['beta'] + '/https-old'), 'beta: https-old is removed')
    result = [r for r in task_results(removal, 'Converge the instances')['beta']['results']
              if r['item']['id'] == 'old'][0]
    archives = glob.glob(roots['beta'] + '/setup/removed/https-old-*.tar')
    check(len(archives) == 1 and result.get('archive') == archives[0],
          'the archive is returned and listed: %s' % archives)
    if archives:
        listing = run(['tar', '-tf', archives[0]]).stdout.split()
        check('config/server.xml' in listing, 'the archive holds config/server.xml')
        check(stat.S_IMODE(os.stat(archives[0]).st_mode) == 0o600, 'the archive is mode 0600')
    proc, again = playbook(site)
    check(all(again['stats'][h]['changed'] == 0 for h in HOSTS), 'absent again changes nothing')

    # alpha's shop moves to another port while it runs, and gamma's
    # administrator password is rotated: both converge, nothing else changes.
    hostvars['alpha']['larkin_instances'][0]['port'] = moved_port
    hostvars['gamma']['larkin_admin_password'] = NEW_PASSWORD
    write_inventory()
    proc, moved = playbook(site)
    check([moved['stats'][h]['changed'] for h in HOSTS] == [1, 0, 1] and
          all(moved['stats'][h]['failures'] == 0 for h in HOSTS),
          'the port change and the new password change alpha and gamma only: %s' % moved['stats'])
    shop = task_results(moved, 'Converge the instances')['alpha']['results'][0]
    check(shop.get('set', {}).get('result') == 'applied' and instances('alpha')['https-shop']['port'] == moved_port,
          'alpha: set applied the port: %s' % shop.get('set'))
    check(serves(moved_port) and not serves(shop_port), 'alpha: shop answers on its new port only')
    comments = [t.get('comment') or '' for t in
                json.loads(larkinctl('alpha', 'backups', 'shop', 'list', '--json').stdout)['tags']]
    check(any(c.startswith('before set port=%d' % moved_port) for c in comments),
          'alpha: the history holds the tag before the change: %s' % comments)
    with open(roots['gamma'] + '/setup/console/admpw') as f:
        digest = f.read().strip().split(':', 1)[1]
    check(digest == '{SHA}' + base64.b64encode(hashlib.sha1(NEW_PASSWORD.encode()).digest()).decode(),
          'gamma: the stored password is the new one')
    check(NEW_PASSWORD not in proc.stdout + proc.stderr, 'the new admin password is not in the playbook output')

    # A port the server cannot bind at apply time (held by a socket that is
    # bound but not listening, which validation does not see): set rolls the
    # change back, the task fails and the old port still serves.
    holder = socket.socket()
    try:
        holder.bind(('0.0.0.0', held_port))
        hostvars['alpha']['larkin_instances'][0]['port'] = held_port
        write_inventory()
        proc, held = playbook(site, ok=(2,))
    finally:
        holder.close()
    check(held['stats']['alpha']['failures'] == 1 and
          all(held['stats'][h]['changed'] == 0 and held['stats'][h]['failures'] == 0 for h in ('beta', 'gamma')),
          'the held port fails alpha only, and the others stay unchanged: %s' % held['stats'])
    shop = task_results(held, 'Converge the instances')['alpha']['results'][0]
    check(shop.get('failed') and shop.get('set', {}).get('result') == 'rolled-back' and
          'rolled back' in shop.get('msg', ''), 'alpha: the change is reported rolled back: %s' % shop.get('msg'))
    check(serves(moved_port) and instances('alpha')['https-shop']['port'] == moved_port,
          'alpha: shop still serves on its old port')
    hostvars['alpha']['larkin_instances'][0]['port'] = moved_port
    write_inventory()

    # restarted starts a new server, reloaded signals the running one; both
    # report a change and leave it serving.
    lifecycle = os.path.join(work, 'lifecycle.yml')
    task = '''
        - name: %s
          larkin.webserver.instance:
            server_root: "{{ larkin_server_root }}"
            id: shop
            server_name: "{{ larkin_server_name }}"
            port: "{{ larkin_instances[0].port }}"
            docroot: "{{ larkin_server_root }}/docs-shop"
            state: %s'''
    write(lifecycle, '- hosts: alpha\n  gather_facts: false\n  tasks:' +
          ''.join(task % (state, state) for state in ('restarted', 'reloaded')) + '\n')
    pid = status('alpha', 'https-shop')['pid']
    proc, cycled = playbook(lifecycle)
    results = [task_results(cycled, state).get('alpha', {}) for state in ('restarted', 'reloaded')]
    check([(r.get('changed'), r.get('actions')) for r in results] == [(True, ['restart']), (True, ['reload'])],
          'restarted and reloaded restart and reload: %s' % [(r.get('changed'), r.get('actions')) for r in results])
    after = status('alpha', 'https-shop')
    check(after['running'] and after['pid'] != pid and serves(moved_port),
          'alpha: shop serves from a new server: pid %s, was %s' % (after['pid'], pid))

    # config_backup converges the backup store of alpha's www.
    def store_tags():
        return json.loads(larkinctl('alpha', 'backups', 'www', 'list', '--json').stdout)['tags']

    tags_before = store_tags()
    proc, forced = playbook(backups, '-e', 'comment=fleet force_snapshot=true')
    snap = task_results(forced, 'snapshot')['alpha']
    check(snap['changed'] and len(snap['tags']) == len(tags_before) + 1 and
          snap['tags'][-1]['number'] == tags_before[-1]['number'] + 1, 'a forced snapshot adds the next tag')
    proc, plain = playbook(backups, '-e', 'comment=fleet keep=100')
    check(plain['stats']['alpha']['changed'] == 0 and store_tags() == snap['tags'],
          'a second snapshot and a prune of unchanged files change nothing')
    proc, commented = playbook(backups, '-e', 'comment=second')
    newest = store_tags()[-1]
    check(task_results(commented, 'snapshot')['alpha']['changed'] and len(store_tags()) == len(snap['tags']) and
          newest['comment'] == 'fleet; second', 'a new comment on unchanged files goes to the newest tag: %s' % newest)
    proc, again = playbook(backups, '-e', 'comment=second')
    check(again['stats']['alpha']['changed'] == 0, 'the same comment again changes nothing')

    # Pruning keeps the numbers: the one tag left is still the newest number.
    proc, pruned = playbook(backups, '-e', 'keep=1')
    kept = [t['number'] for t in store_tags()]
    check(task_results(pruned, 'prune')['alpha']['changed'] and kept == [newest['number']],
          'prune keeps one tag under its own number: %s' % kept)
    proc, pruned = playbook(backups, '-e', 'keep=1', '--check')
    check(pruned['stats']['alpha']['changed'] == 0, 'pruning to one tag again changes nothing')

    # A hand edit: restoring the kept tag takes it back out and shows it in the diff.
    obj_conf = roots['alpha'] + '/https-www/config/obj.conf'
    with open(obj_conf) as f:
        original = f.read()
    with open(obj_conf, 'a') as f:
        f.write('# edited by hand\n')
    proc, restored = playbook(backups, '--diff', '-e', 'restore_tag=%d' % newest['number'])
    restore = task_results(restored, 'restore')['alpha']
    check(restore['changed'] and '-# edited by hand' in (restore.get('diff') or {}).get('prepared', ''),
          'restore of tag %d shows the hand edit going away' % newest['number'])
    with open(obj_conf) as f:
        check(f.read() == original, 'restore of tag %d put obj.conf back' % newest['number'])
    numbers = [t['number'] for t in store_tags()]
    check(numbers == [newest['number'], newest['number'] + 1], 'the edited files became the next tag: %s' % numbers)
    proc, again = playbook(backups, '-e', 'restore_tag=%d' % newest['number'])
    check(again['stats']['alpha']['changed'] == 0, 'restoring the tag that is live changes nothing')
    # Tag 1 was pruned; the store's count of tags does not bring it back.
    proc, missing = playbook(backups, '-e', 'restore_tag=1', ok=(2,))
    message = task_results(missing, 'restore')['alpha'].get('msg', '')
    check(message.startswith('no tag 1 '), 'a pruned tag cannot be restored: %s' % message)

    # Stored limits: set once, pruned at once, then left alone.
    proc, limited = playbook(backups, '-e', 'limit_keep=1')
    limits = task_results(limited, 'limits')['alpha']
    check(limits['changed'] and limits['limits']['keep'] == 1 and
          [t['number'] for t in store_tags()] == [newest['number'] + 1], 'limits keep 1 prunes to the newest tag')
    proc, limited = playbook(backups, '-e', 'limit_keep=1')
    check(limited['stats']['alpha']['changed'] == 0, 'the same limits again change nothing')
finally:
    tear_down(sshds)
    shutil.rmtree(work, ignore_errors=True)

print('%d failed' % len(failures))
sys.exit(1 if failures else 0)
