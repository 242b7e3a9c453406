#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: server_root
short_description: Configure a Larkin server root with coresetup
description:
  - Configures a server root laid out by C(cmake --install) or the Debian package
    (its programs under C(ROOT/bin/https)). It writes an install cache from the
    parameters to a private temporary file (mode 0600), runs C(coresetup -s -f)
    on it and removes the file again.
  - C(coresetup) creates the administration server C(https-admserv) and the
    first HTTP instance. A root whose C(https-admserv) exists is configured
    already, so coresetup does not run again; the root is compared with
    the parameters instead. A changed C(admin_password) (compared with the
    digest in root's own copy, C(ROOT/setup/console/admpw)) is applied with
    C(larkinctl admin-password), the password on its standard input. A first
    instance whose port, server name, document root or server user differ is
    changed with
    C(larkinctl set), as M(larkin.webserver.instance) changes an instance
    (one that is gone is not compared). A differing C(admin_name),
    C(admin_port) or C(admin_system_user) cannot be applied; the task fails
    and names it. C(language), C(components) and C(comp_versions) are used
    only when coresetup runs. Further instances are managed with
    M(larkin.webserver.instance).
  - In check mode on a root that is not laid out yet (a package an earlier
    task would install), the module reports that coresetup would run.
  - Never installs boot integration (the cache says C(StartOnBoot=no)), so
    nothing is written to C(/etc).
version_added: 6.0.0
author:
  - Larkin server setup
options:
  path:
    description: The server root (C(ServerRoot)); an absolute path.
    type: path
    required: true
    aliases: [ server_root ]
  state:
    description: Only C(present) is supported; a server root is never removed by this module.
    type: str
    choices: [ present ]
    default: present
  server_name:
    description: The host's full name (C(FullMachineName)).
    type: str
    required: true
  server_user:
    description: The account the servers run as (C(HollisUserID)).
    type: str
    default: nobody
  http_port:
    description: The port of the first HTTP instance (C(HttpPort)).
    type: int
    required: true
  http_server_id:
    description: The directory of the first HTTP instance (C(HttpServerID)), C(https-www) or C(www).
    type: str
    default: https-www
  docroot:
    description: Its document root (C(HttpDocRoot)); default C(PATH/docs).
    type: path
  admin_port:
    description: The administration server's port (C(AdminPort)).
    type: int
    required: true
  admin_system_user:
    description: The account of the administration server (C(AdminSysUser)); default C(server_user).
    type: str
  admin_name:
    description: The administrator's name (C(AdminName)).
    type: str
    default: admin
  admin_password:
    description:
      - The administrator's password (C(AdminPassword)); never logged or shown in a diff.
      - On a configured root, applied with C(larkinctl admin-password) when it differs from the stored one.
    type: str
    required: true
  language:
    description: The default language (C(DefLang)).
    type: str
    default: en
  components:
    description: The components to configure (C(Components)).
    type: str
    default: webcore, snmp
  comp_versions:
    description: C(CompVersions) of the install cache.
    type: str
    default: '6:0:0:1:0'
notes:
  - Supports C(check_mode) and C(diff) (the install cache that would be used, password hidden; on a
    configured root, which settings change, the password only as changed).
  - Run as root, like C(coresetup) itself.
'''

EXAMPLES = r'''
- name: Configure the server root of this host
  larkin.webserver.server_root:
    path: /opt/larkin
    server_name: "{{ inventory_hostname }}"
    http_port: 8080
    admin_port: 8888
    admin_password: "{{ vault_larkin_admin_password }}"
'''

RETURN = r'''
created:
  description: Whether coresetup ran (or, in check mode, would run).
  returned: always
  type: bool
  sample: true
applied:
  description: What was (or in check mode would be) changed on a configured root
    (C(admin_password), C(set https-www)).
  returned: always
  type: list
  elements: str
  sample: ["admin_password"]
set:
  description: The document of C(larkinctl set --json) for the first instance (C(--dry-run) in check mode).
  returned: when the first instance's settings differ
  type: dict
path:
  description: The server root.
  returned: always
  type: str
  sample: /opt/larkin
instances:
  description: The instances of the root as C(larkinctl list --json) reports them (empty in check mode before creation).
  returned: always
  type: list
  elements: dict
  sample: [{"id": "https-www", "port": 8080, "running": false, "whole": true}]
stderr:
  description: What coresetup printed.
  returned: when coresetup ran
  type: str
'''

import os
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.larkin.webserver.plugins.module_utils.larkin import (
    ADMIN_SERVER_ID, CONSOLE_PASSWORD, admin_password_line, check_laid_out, coresetup_path, instance_id, is_configured,
    larkinctl_path, list_instances, password_digest, run_set, set_changes, set_diff, setting_changes)

HIDDEN = '********'


def install_cache(params, password):
    """The install cache coresetup reads; PASSWORD stands in for the real one where only shown."""
    root = params['path']
    values = [
        ('General', [
            ('FullMachineName', params['server_name']),
            ('ServerRoot', root),
            ('HollisUserID', params['server_user']),
        ]),
        ('WebServer', [
            ('Components', params['components']),
            ('CompVersions', params['comp_versions']),
            ('HttpDocRoot', params['docroot'] or os.path.join(root, 'docs')),
            ('HttpPort', str(params['http_port'])),
            ('HttpServerID', instance_id(params['http_server_id'])),
            ('AdminPort', str(params['admin_port'])),
            ('AdminSysUser', params['admin_system_user'] or params['server_user']),
            ('AdminName', params['admin_name']),
            ('AdminPassword', password),
            ('DefLang', params['language']),
            # Boot integration writes to /etc; hosts that want it enable the
            # shipped systemd units themselves.
            ('StartOnBoot', 'no'),
        ]),
    ]
    lines = []
    for section, pairs in values:
        lines.append('[%s]' % section)
        lines.extend('%s=%s' % pair for pair in pairs)
    return '\n'.join(lines) + '\n'


def check_values(module):
    """Refuses values that would break the cache's line format."""
    for name, value in module.params.items():
        if isinstance(value, str) and ('\n' in value or '\r' in value):
            module.fail_json(msg='%s must be one line' % name)
    for name in ('http_port', 'admin_port'):
        if not 1 <= module.params[name] <= 65535:
            module.fail_json(msg='%s must be a number from 1 to 65535' % name)


def run_coresetup(module, root, text):
    # A private file, mode 0600 from its creation, in a directory only root
    # can enter; removed whatever coresetup does.
    workdir = tempfile.mkdtemp(prefix='larkin-cache.')
    try:
        fd, cache = tempfile.mkstemp(prefix='install.', suffix='.inf', dir=workdir)
        with os.fdopen(fd, 'w') as f:
            f.write(text)
        return module.run_command([coresetup_path(root), '-s', '-f', cache])
    finally:
        for name in os.listdir(workdir):
            os.unlink(os.path.join(workdir, name))
        os.rmdir(workdir)


def fixed_differences(params, admin, stored):
    """What differs on the configured root that no program changes afterwards."""
    found = []
    if stored is not None and stored[0] != params['admin_name']:
        found.append('admin_name is %r, wanted %r' % (stored[0], params['admin_name']))
    if admin is not None:
        wanted = (('admin_port', params['admin_port'], 'port'),
                  ('admin_system_user', params['admin_system_user'] or params['server_user'], 'user'))
        for name, value, key in wanted:
            if admin.get(key) != value:
                found.append('%s is %r, wanted %r' % (name, admin.get(key), value))
    return found


def change_admin_password(module, root):
    # The password goes on standard input only: never an argument, never
    # in the environment, where other accounts could read it.
    cmd = [larkinctl_path(root), '--root', root, 'admin-password']
    rc, out, err = module.run_command(cmd, data=module.params['admin_password'])
    if rc != 0:
        module.fail_json(msg='larkinctl admin-password failed (exit status %d): %s' % (rc, err.strip()),
                         rc=rc, stderr=err)


def converge_configured(module, root, result):
    """Compares a configured root with the parameters and applies what can be applied."""
    params = module.params
    # A root configured before root kept its own copy has none to compare
    # with; admin-password writes it, so the next run compares.
    stored = admin_password_line(root)
    entries = list_instances(module, root, admin=True)
    found = fixed_differences(params, entries.get(ADMIN_SERVER_ID), stored)
    if found:
        module.fail_json(msg='%s is configured with other settings that cannot be changed here: %s'
                             % (root, '; '.join(found)))
    first = instance_id(params['http_server_id'])
    wanted = dict(port=params['http_port'], server_name=params['server_name'], user=params['server_user'],
                  docroot=params['docroot'] or os.path.join(root, 'docs'))
    changes = setting_changes(wanted, entries[first]) if first in entries else []
    diffs = []
    if stored is None or stored[1] != password_digest(params['admin_password']):
        result['applied'].append('admin_password')
        path = os.path.join(root, CONSOLE_PASSWORD)
        diffs.append(dict(before='admin_password: %s\n' % ('(none)' if stored is None else '(stored)'),
                          after='admin_password: (changed)\n', before_header=path, after_header=path))
        if not module.check_mode:
            change_admin_password(module, root)
    if changes:
        document = run_set(module, root, first, changes, dry_run=module.check_mode)
        result['set'] = document
        if set_changes(document):
            result['applied'].append('set %s' % first)
            if set_diff(document):
                diffs.append(set_diff(document))
    result['changed'] = bool(result['applied'])
    if diffs and module._diff:
        result['diff'] = diffs


def main():
    module = AnsibleModule(
        argument_spec=dict(
            path=dict(type='path', required=True, aliases=['server_root']),
            state=dict(type='str', choices=['present'], default='present'),
            server_name=dict(type='str', required=True),
            server_user=dict(type='str', default='nobody'),
            http_port=dict(type='int', required=True),
            http_server_id=dict(type='str', default='https-www'),
            docroot=dict(type='path'),
            admin_port=dict(type='int', required=True),
            admin_system_user=dict(type='str'),
            admin_name=dict(type='str', default='admin'),
            admin_password=dict(type='str', required=True, no_log=True),
            language=dict(type='str', default='en'),
            components=dict(type='str', default='webcore, snmp'),
            comp_versions=dict(type='str', default='6:0:0:1:0'),
        ),
        supports_check_mode=True,
    )
    root = module.params['path'].rstrip('/') or '/'
    module.params['path'] = root
    laid_out = check_laid_out(module, root, predict=module.check_mode)
    check_values(module)

    result = dict(changed=False, created=False, path=root, instances=[], applied=[])
    if laid_out and is_configured(root):
        converge_configured(module, root, result)
        result['instances'] = sorted(list_instances(module, root).values(), key=lambda e: e['id'])
        module.exit_json(**result)

    result['changed'] = result['created'] = True
    if module._diff:
        result['diff'] = dict(before='', after=install_cache(module.params, HIDDEN),
                              before_header='%s (not configured)' % root,
                              after_header='install cache for coresetup -s -f')
    if module.check_mode:
        if not laid_out:
            result['msg'] = '%s is not laid out yet; coresetup would configure it once it is' % root
        module.exit_json(**result)

    rc, out, err = run_coresetup(module, root, install_cache(module.params, module.params['admin_password']))
    result['stderr'] = err
    if rc != 0:
        module.fail_json(msg='coresetup -s -f failed (exit status %d): %s' % (rc, err.strip()), rc=rc,
                         stdout=out, stderr=err)
    result['instances'] = sorted(list_instances(module, root).values(), key=lambda e: e['id'])
    module.exit_json(**result)


if __name__ == '__main__':
    main()
