#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: instance
short_description: Create, change, remove, start, stop and restart one instance of a Larkin server root
description:
  - C(present) creates the instance C(ROOT/https-ID) with the server root's
    C(install) program unless C(larkinctl list) reports it already.
  - An existing instance whose server name, port, server user or document
    root differ from the parameters is changed with C(larkinctl set), which
    validates the new values as C(install) would, records a backup tag
    before and after, and, when the instance runs, restarts it, checks that
    it serves and otherwise puts the old configuration back. A refused or
    rolled-back change fails the task with larkinctl's reason. A new
    document root is made as C(install) makes one.
  - C(absent) stops the instance if it runs and removes it with
    C(larkinctl remove --yes), which first keeps its C(config/) and
    C(conf_bk/) in an archive under C(ROOT/setup/removed/); the archive's path
    is returned.
  - C(started) and C(stopped) make the instance present, then run
    C(larkinctl start) or C(larkinctl stop) when C(larkinctl status) says it
    is not already so. With C(stopped), a running instance is stopped before
    a change is written, so that nothing restarts it needlessly.
  - C(restarted) and C(reloaded) make the instance present, then run
    C(larkinctl restart) or C(larkinctl reload) (its C(reconfig) script), or
    C(larkinctl start) when it does not run; like the service module they
    always report a change. C(reloaded) applies a change with
    C(larkinctl set --reload).
  - With C(--diff), the configuration files that would be written (made by
    C(install) in a private scratch root) or removed are shown; for a
    change, the unified diff C(larkinctl set) reports.
  - In check mode nothing is written, started or stopped; a change is
    predicted with C(larkinctl set --dry-run), which validates it too. On a
    host whose server root is not laid out or not configured yet (an earlier
    task would do it), the instance is reported as one to create.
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
    choices: [ present, absent, started, stopped, restarted, reloaded ]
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
  description: What was (or in check mode would be) done, in order (C(install), C(set), C(start),
    C(stop), C(restart), C(reload), C(remove)).
  returned: always
  type: list
  elements: str
  sample: ["install", "start"]
set:
  description: The document C(larkinctl set --json) printed (with C(--dry-run) in check mode).
  returned: when the instance's settings differ from the parameters
  type: dict
  sample: {"id": "https-shop", "result": "applied", "changed": true, "restarted": true,
           "before_tag": 4, "after_tag": 5, "diff": "--- a/config/server.xml ...", "messages": []}
'''

import os
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.larkin.webserver.plugins.module_utils.larkin import (
    archive_from_remove, backup_files, check_laid_out, install_path, instance_id, instance_status, is_configured,
    list_instances, read_below, run_larkinctl, run_set, set_changes, set_diff, setting_changes, short_id)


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


def control(module, root, ident, verb):
    """`larkinctl VERB ID`: the instance's own script, through the runner that checks it first."""
    rc, out, err = run_larkinctl(module, root, [verb, ident], check_rc=False)
    if rc != 0:
        module.fail_json(msg='larkinctl %s %s failed (exit status %d): %s' % (verb, ident, rc, (err or out).strip()),
                         rc=rc, stdout=out, stderr=err)


def planned_actions(state, exists, running, changes):
    """The actions that bring the instance to STATE, in the order they run."""
    actions = [] if exists else ['install']
    if state == 'stopped' and running:
        actions.append('stop')
    if changes:
        actions.append('set')
    if state == 'started' and not running:
        actions.append('start')
    elif state in ('restarted', 'reloaded'):
        actions.append(state[:-2] if running else 'start')
    return actions


def creation_diffs(module, root, ident, configured):
    if configured:
        return creation_diff(module, root, ident)
    path = os.path.join(root, ident)
    return [dict(before='', after='created by install once coresetup has configured %s\n' % root,
                 before_header='%s (absent)' % path, after_header=path)]


def apply_set(module, root, ident, changes, result, diffs):
    """Runs set (a dry run in check mode); returns whether it changes anything."""
    document = run_set(module, root, ident, changes, dry_run=module.check_mode,
                       reload=module.params['state'] == 'reloaded')
    result['set'] = document
    if module._diff and set_diff(document):
        diffs.append(set_diff(document))
    return set_changes(document)


def remove(module, root, ident, running, result, diffs):
    if running:
        result['actions'].append('stop')
    result['actions'].append('remove')
    if module._diff:
        diffs.extend(removal_diff(module, root, ident))
    if module.check_mode:
        return
    if running:
        control(module, root, ident, 'stop')
    args = ['remove', '--yes'] + ([] if module.params['archive'] else ['--no-archive']) + [ident]
    rc, out, err = run_larkinctl(module, root, args)
    archive = archive_from_remove(out)
    if archive:
        result['archive'] = archive


def converge(module, root, ident, configured, entry, result, diffs):
    params = module.params
    state = params['state']
    running = bool(entry and entry.get('running'))
    changes = setting_changes(params, entry) if entry is not None else []
    actions = planned_actions(state, entry is not None, running, changes)
    if 'install' in actions and module._diff:
        diffs.extend(creation_diffs(module, root, ident, configured))
    if module._diff and ('start' in actions or 'stop' in actions):
        diffs.append(running_diff(root, ident, running, 'start' in actions))
    if module.check_mode:
        if changes and not apply_set(module, root, ident, changes, result, diffs):
            actions.remove('set')
        result['actions'] = actions
        return
    for action in actions:
        if action == 'install':
            rc, out, err = module.run_command(install_argv(root, params), environ_update=dict(OVQS_SERVER_HOME=root))
            if rc != 0:
                module.fail_json(msg='install failed (exit status %d): %s' % (rc, (err or out).strip()),
                                 rc=rc, stdout=out, stderr=err)
        elif action == 'set':
            if apply_set(module, root, ident, changes, result, diffs):
                result['actions'].append(action)
            continue
        else:
            control(module, root, ident, action)
        result['actions'].append(action)
    if state != 'present':
        status = instance_status(module, root, ident)
        if status.get('running') != (state != 'stopped'):
            module.fail_json(msg='%s is still %s after %s' % (
                ident, 'running' if status.get('running') else 'not running',
                ', '.join(result['actions']) or 'nothing'), status=status)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            server_root=dict(type='path', required=True),
            id=dict(type='str', required=True, aliases=['name']),
            state=dict(type='str', choices=['present', 'absent', 'started', 'stopped', 'restarted', 'reloaded'],
                       default='present'),
            server_name=dict(type='str'),
            port=dict(type='int'),
            user=dict(type='str', default='nobody'),
            docroot=dict(type='path'),
            java_home=dict(type='path', default='/usr/lib/jvm/default-java'),
            archive=dict(type='bool', default=True),
        ),
        required_if=[('state', state, ('server_name', 'port', 'docroot'))
                     for state in ('present', 'started', 'stopped', 'restarted', 'reloaded')],
        supports_check_mode=True,
    )
    params = module.params
    root = params['server_root'].rstrip('/') or '/'
    state = params['state']
    ident = instance_id(params['id'])
    # In a dry run the root may be one that earlier tasks would lay out and
    # configure first: every instance is then still to be made.
    laid_out = check_laid_out(module, root, predict=module.check_mode)
    configured = laid_out and is_configured(root)
    if not configured and not module.check_mode:
        module.fail_json(msg='%s is not configured yet (run larkin.webserver.server_root first)' % root)
    if ident == 'https-admserv':
        module.fail_json(msg='https-admserv is the administration server, made by server_root')
    if state != 'absent' and not 1 <= params['port'] <= 65535:
        module.fail_json(msg='port must be a number from 1 to 65535')

    result = dict(changed=False, id=ident, actions=[], instance=None)
    diffs = []
    entry = list_instances(module, root).get(ident) if configured else None
    if state == 'absent':
        if entry is None:
            module.exit_json(**result)
        remove(module, root, ident, entry.get('running'), result, diffs)
    else:
        converge(module, root, ident, configured, entry, result, diffs)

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
