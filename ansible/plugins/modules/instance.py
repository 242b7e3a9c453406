#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: instance
short_description: Create, remove, start and stop one instance of a Larkin server root
description:
  - C(present) creates the instance C(ROOT/https-ID) with the server root's
    C(install) program unless C(larkinctl list) reports it already.
  - C(absent) stops the instance if it runs and removes it with
    C(larkinctl remove --yes), which first keeps its C(config/) and
    C(conf_bk/) in an archive under C(ROOT/setup/removed/); the archive's path
    is returned.
  - C(started) and C(stopped) make the instance present, then run its own
    C(start) or C(stop) script when C(larkinctl status) says it is not already
    so.
  - An existing instance whose server name, port, server user or document
    root differ from the parameters is not rewritten; the module fails and
    names the differences (remove it first to create it anew).
  - With C(--diff), the configuration files that would be written (made by
    C(install) in a private scratch root) or removed are shown.
version_added: 6.0.0
author:
  - Larkin server setup
options:
  server_root:
    description: The configured server root.
    type: path
    required: true
  id:
    description: The instance, C(www) or C(https-www).
    type: str
    required: true
    aliases: [ name ]
  state:
    description: What the instance should be.
    type: str
    choices: [ present, absent, started, stopped ]
    default: present
  server_name:
    description: The server's host name; required unless C(state=absent).
    type: str
  port:
    description: The port, 1 to 65535; required unless C(state=absent).
    type: int
  user:
    description: The account the server runs as.
    type: str
    default: nobody
  docroot:
    description: The document root; required unless C(state=absent).
    type: path
  java_home:
    description: The Java home given to C(install).
    type: path
    default: /usr/lib/jvm/default-java
  archive:
    description: With C(state=absent), whether C(larkinctl remove) keeps the configuration in an archive.
    type: bool
    default: true
notes:
  - Supports C(check_mode) and C(diff).
  - Run as root, like C(install) and C(larkinctl).
'''

EXAMPLES = r'''
- name: A second site, running
  larkin.webserver.instance:
    server_root: /opt/larkin
    id: shop
    server_name: shop.example.com
    port: 8081
    docroot: /srv/shop
    state: started

- name: Take it out again, keeping its configuration in an archive
  larkin.webserver.instance:
    server_root: /opt/larkin
    id: shop
    state: absent
  register: removed
'''

RETURN = r'''
id:
  description: The instance's directory name.
  returned: always
  type: str
  sample: https-shop
instance:
  description: The instance as C(larkinctl list --json) reports it, or null when it does not exist (afterwards).
  returned: always
  type: dict
  sample: {"id": "https-shop", "port": 8081, "running": true, "whole": true}
archive:
  description: The archive C(larkinctl remove) kept the configuration in.
  returned: when the instance was removed with C(archive=true)
  type: str
  sample: /opt/larkin/setup/removed/https-shop-20260101T120000Z.tar
actions:
  description: What was (or in check mode would be) done, in order.
  returned: always
  type: list
  elements: str
  sample: ["install", "start"]
'''

import os
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.larkin.webserver.plugins.module_utils.larkin import (
    archive_from_remove, backup_files, check_laid_out, install_path, instance_id, instance_status, is_configured,
    list_instances, read_below, run_larkinctl, short_id)

# The parameters that set an instance's configuration, with the key under
# which `larkinctl list --json` reports each.
COMPARED = (('server_name', 'server_name'), ('port', 'port'), ('user', 'user'), ('docroot', 'docroot'))


def install_argv(root, params):
    return [install_path(root), '-s', params['server_name'], '-p', str(params['port']),
            '-i', short_id(params['id']), '-u', params['user'], '-d', params['docroot'],
            '-J', params['java_home']]


def make_scratch(root):
    """A private server root beside which install can run without touching ROOT.

    It shares ROOT's programs (a link to ROOT/bin, which install only reads)
    and copies the small shared trees install reads and adds to (setup/,
    httpacl/, plugins/, ...); instances and the default document root stay out.
    """
    scratch = tempfile.mkdtemp(prefix='larkin-scratch.')
    for name in sorted(os.listdir(root)):
        source = os.path.join(root, name)
        target = os.path.join(scratch, name)
        if name == 'bin':
            os.symlink(source, target)
        elif name.startswith(('https-', 'broken.')) or name == 'docs':
            continue
        elif os.path.isdir(source) and not os.path.islink(source):
            shutil.copytree(source, target, symlinks=True)
        elif os.path.isfile(source) and not os.path.islink(source):
            shutil.copy2(source, target)
    return scratch


def creation_diff(module, root, ident):
    """One diff entry per configuration file install would write.

    install runs for real in a scratch root; the files shown are those the new
    instance's backup store keeps, as for a removal, with the scratch paths
    put back to the real ones.
    """
    scratch = make_scratch(root)
    try:
        params = dict(module.params)
        docroot = params['docroot']
        # The real document root may not exist yet: install would create it.
        params['docroot'] = os.path.join(scratch, 'docroot')
        rc, out, err = module.run_command(install_argv(root, params),
                                          environ_update=dict(OVQS_SERVER_HOME=scratch))
        path = os.path.join(root, ident)
        if rc != 0:
            # Shown, not fatal: the real run reports the failure itself.
            return [dict(before='', after='install would fail: %s\n' % (err or out).strip(),
                         before_header=path, after_header=path)]
        diffs = []
        for relative in backup_files(module, scratch, ident):
            text = read_below(scratch, relative)
            if text is None:
                continue
            text = text.replace(params['docroot'], docroot).replace(scratch, root)
            target = os.path.join(root, relative)
            diffs.append(dict(before='', after=text, before_header='%s (absent)' % target, after_header=target))
        return diffs
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def removal_diff(module, root, ident):
    """One diff entry per live configuration file of the instance's backup store."""
    diffs = []
    for relative in backup_files(module, root, ident):
        text = read_below(root, relative)
        if text is None:
            continue
        path = os.path.join(root, relative)
        diffs.append(dict(before=text, after='', before_header=path, after_header='%s (removed)' % path))
    return diffs


def running_diff(root, ident, before, after):
    path = '%s/%s' % (root, ident)
    return dict(before='running: %s\n' % str(before).lower(), after='running: %s\n' % str(after).lower(),
                before_header=path, after_header=path)


def differences(params, entry):
    found = []
    for param, key in COMPARED:
        wanted = params[param]
        have = entry.get(key)
        if param == 'docroot' and isinstance(have, str):
            have = have.rstrip('/') or '/'
            wanted = wanted.rstrip('/') or '/'
        if wanted != have:
            found.append('%s is %r, wanted %r' % (param, have, wanted))
    return found


def run_script(module, root, ident, script):
    path = os.path.join(root, ident, script)
    rc, out, err = module.run_command([path])
    if rc != 0:
        module.fail_json(msg='%s failed (exit status %d): %s' % (path, rc, (err or out).strip()),
                         rc=rc, stdout=out, stderr=err)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            server_root=dict(type='path', required=True),
            id=dict(type='str', required=True, aliases=['name']),
            state=dict(type='str', choices=['present', 'absent', 'started', 'stopped'], default='present'),
            server_name=dict(type='str'),
            port=dict(type='int'),
            user=dict(type='str', default='nobody'),
            docroot=dict(type='path'),
            java_home=dict(type='path', default='/usr/lib/jvm/default-java'),
            archive=dict(type='bool', default=True),
        ),
        required_if=[
            ('state', 'present', ('server_name', 'port', 'docroot')),
            ('state', 'started', ('server_name', 'port', 'docroot')),
            ('state', 'stopped', ('server_name', 'port', 'docroot')),
        ],
        supports_check_mode=True,
    )
    params = module.params
    root = params['server_root'].rstrip('/') or '/'
    state = params['state']
    ident = instance_id(params['id'])
    check_laid_out(module, root)
    # In a dry run the root may be one that server_root would configure
    # first: every instance is then still to be made.
    configured = is_configured(root)
    if not configured and not module.check_mode:
        module.fail_json(msg='%s is not configured yet (run larkin.webserver.server_root first)' % root)
    if ident == 'https-admserv':
        module.fail_json(msg='https-admserv is the administration server, made by server_root')
    if state != 'absent' and not 1 <= params['port'] <= 65535:
        module.fail_json(msg='port must be a number from 1 to 65535')

    result = dict(changed=False, id=ident, actions=[], instance=None)
    diffs = []
    entry = list_instances(module, root).get(ident) if configured else None
    running = bool(entry and entry.get('running'))

    if state == 'absent':
        if entry is None:
            module.exit_json(**result)
        if running:
            result['actions'].append('stop')
        result['actions'].append('remove')
        if module._diff:
            diffs.extend(removal_diff(module, root, ident))
        if not module.check_mode:
            if running:
                run_script(module, root, ident, 'stop')
            args = ['remove', '--yes'] + ([] if params['archive'] else ['--no-archive']) + [ident]
            rc, out, err = run_larkinctl(module, root, args)
            archive = archive_from_remove(out)
            if archive:
                result['archive'] = archive
    else:
        if entry is not None:
            found = differences(params, entry)
            if found:
                module.fail_json(msg='%s exists with other settings and is not rewritten: %s; '
                                     'remove it (state=absent) to create it anew' % (ident, '; '.join(found)),
                                 instance=entry)
        else:
            result['actions'].append('install')
            if module._diff:
                if configured:
                    diffs.extend(creation_diff(module, root, ident))
                else:
                    path = os.path.join(root, ident)
                    diffs.append(dict(before='', after='created by install once coresetup has configured %s\n' % root,
                                      before_header='%s (absent)' % path, after_header=path))
        if state == 'started' and not running:
            result['actions'].append('start')
            if module._diff:
                diffs.append(running_diff(root, ident, False, True))
        if state == 'stopped' and running:
            result['actions'].append('stop')
            if module._diff:
                diffs.append(running_diff(root, ident, True, False))
        if not module.check_mode:
            for action in result['actions']:
                if action == 'install':
                    rc, out, err = module.run_command(install_argv(root, params),
                                                      environ_update=dict(OVQS_SERVER_HOME=root))
                    if rc != 0:
                        module.fail_json(msg='install failed (exit status %d): %s' % (rc, (err or out).strip()),
                                         rc=rc, stdout=out, stderr=err)
                else:
                    run_script(module, root, ident, action)
            if state in ('started', 'stopped'):
                status = instance_status(module, root, ident)
                if status.get('running') != (state == 'started'):
                    module.fail_json(msg='%s is still %s after %s' % (
                        ident, 'running' if status.get('running') else 'not running', result['actions'][-1]),
                        status=status)

    result['changed'] = bool(result['actions'])
    if diffs:
        result['diff'] = diffs
    if not module.check_mode:
        result['instance'] = list_instances(module, root).get(ident)
    else:
        result['instance'] = entry
    module.exit_json(**result)


if __name__ == '__main__':
    main()
