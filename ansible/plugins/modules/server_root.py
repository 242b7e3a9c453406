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
    already and is left alone (C(changed=false)); its instances are managed
    with M(larkin.webserver.instance).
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
    description: The administrator's password (C(AdminPassword)); never logged or shown in a diff.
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
  - Supports C(check_mode) and C(diff) (the install cache that would be used, password hidden).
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
    check_laid_out, coresetup_path, instance_id, is_configured, list_instances)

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
    check_laid_out(module, root)
    check_values(module)

    result = dict(changed=False, created=False, path=root, instances=[])
    if is_configured(root):
        result['instances'] = sorted(list_instances(module, root).values(), key=lambda e: e['id'])
        module.exit_json(**result)

    result['changed'] = result['created'] = True
    if module._diff:
        result['diff'] = dict(before='', after=install_cache(module.params, HIDDEN),
                              before_header='%s (not configured)' % root,
                              after_header='install cache for coresetup -s -f')
    if module.check_mode:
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
