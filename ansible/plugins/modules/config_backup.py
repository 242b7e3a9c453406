#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: config_backup
short_description: Snapshot, restore and prune the configuration backups of a Larkin instance
description:
  - Works on an instance's backup store (C(conf_bk)) through C(larkinctl backups).
  - C(snapshot) copies the live configuration files into a new tag, unless
    they equal the newest tag already (no difference in C(larkinctl backups ID diff))
    and C(force) is false.
  - C(restore) puts back the files of tag C(tag), or of the newest tag not after
    C(before); nothing happens when the live files equal that tag already.
    C(larkinctl) first snapshots the live files, so a restore can be undone.
  - C(prune) keeps the C(keep) newest tags, or the copies within C(quota) KiB.
version_added: 6.0.0
author:
  - Larkin server setup
options:
  server_root:
    description: The configured server root.
    type: path
    required: true
  instance:
    description: The instance, C(www) or C(https-www).
    type: str
    required: true
  action:
    description: What to do with the store.
    type: str
    choices: [ snapshot, restore, prune ]
    required: true
  comment:
    description: The comment of a new tag (C(snapshot)).
    type: str
  tag:
    description: The number of the tag to restore (1 is the oldest).
    type: int
  before:
    description: Restore the newest tag whose time is not after this (seconds since the epoch, or C(YYYY-MM-DDTHH:MM:SS) in UTC).
    type: str
  force:
    description:
      - With C(snapshot), make a tag even when nothing changed since the newest one.
      - With C(restore), restore while the instance runs.
    type: bool
    default: false
  keep:
    description: With C(prune), the number of newest tags to keep.
    type: int
  quota:
    description: With C(prune), the KiB the copies may take.
    type: int
notes:
  - Supports C(check_mode) and C(diff) (for C(restore), the unified diff from the tag to the live files).
  - In check mode, C(prune) with C(quota) reports a change when the stored copies together exceed the quota.
'''

EXAMPLES = r'''
- name: Keep the configuration before a change
  larkin.webserver.config_backup:
    server_root: /opt/larkin
    instance: www
    action: snapshot
    comment: before the upgrade

- name: Go back to the first tag
  larkin.webserver.config_backup:
    server_root: /opt/larkin
    instance: www
    action: restore
    tag: 1

- name: Keep five tags
  larkin.webserver.config_backup:
    server_root: /opt/larkin
    instance: www
    action: prune
    keep: 5
'''

RETURN = r'''
tags:
  description: The tags of the store afterwards, as C(larkinctl backups ID list --json) reports them.
  returned: always
  type: list
  elements: dict
  sample: [{"number": 1, "time": 1767268800, "comment": "", "files": [{"name": "server.xml", "version": 1}]}]
stdout:
  description: What larkinctl printed (the tag a snapshot or restore made).
  returned: when larkinctl changed the store
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.larkin.webserver.plugins.module_utils.larkin import (
    check_laid_out, instance_id, larkinctl_json, run_larkinctl)


def store_diff(module, root, ident, tag=None):
    """`larkinctl backups ID diff [TAG]`: empty when the live files equal the tag."""
    args = ['backups', ident, 'diff'] + ([str(tag)] if tag is not None else [])
    return run_larkinctl(module, root, args)[1]


def chosen_tag(module, tags):
    """The number of the tag a restore would put back, or fails."""
    tag = module.params['tag']
    if tag is not None:
        if not 1 <= tag <= len(tags):
            module.fail_json(msg='no tag %d (the store has %d)' % (tag, len(tags)))
        return tag
    before = module.params['before']
    if before.isdigit():
        limit = int(before)
    else:
        import calendar
        import time
        try:
            limit = calendar.timegm(time.strptime(before.rstrip('Z'), '%Y-%m-%dT%H:%M:%S'))
        except ValueError:
            module.fail_json(msg='before is neither seconds nor YYYY-MM-DDTHH:MM:SS: %s' % before)
    found = [t['number'] for t in tags if t['time'] <= limit]
    if not found:
        module.fail_json(msg='no tag at or before %s' % before)
    return max(found)


def reversed_diff(text):
    """A unified diff turned round: from the live files to the tag, as a restore changes them."""
    lines = []
    for line in text.splitlines(True):
        if line.startswith('--- '):
            lines.append('+++ ' + line[4:])
        elif line.startswith('+++ '):
            lines.append('--- ' + line[4:])
        elif line.startswith('@@ '):
            parts = line.split(' ')
            if len(parts) >= 4 and parts[1].startswith('-') and parts[2].startswith('+'):
                parts[1], parts[2] = '-' + parts[2][1:], '+' + parts[1][1:]
            lines.append(' '.join(parts))
        elif line.startswith('-'):
            lines.append('+' + line[1:])
        elif line.startswith('+'):
            lines.append('-' + line[1:])
        else:
            lines.append(line)
    # Each file's header pair must read --- then +++ again.
    for i in range(len(lines) - 1):
        if lines[i].startswith('+++ ') and lines[i + 1].startswith('--- '):
            lines[i], lines[i + 1] = lines[i + 1], lines[i]
    return ''.join(lines)


def copies_size(document):
    return sum(c.get('size', 0) for f in document.get('files', []) for c in f.get('copies', []))


def main():
    module = AnsibleModule(
        argument_spec=dict(
            server_root=dict(type='path', required=True),
            instance=dict(type='str', required=True),
            action=dict(type='str', choices=['snapshot', 'restore', 'prune'], required=True),
            comment=dict(type='str'),
            tag=dict(type='int'),
            before=dict(type='str'),
            force=dict(type='bool', default=False),
            keep=dict(type='int'),
            quota=dict(type='int'),
        ),
        required_if=[
            ('action', 'restore', ('tag', 'before'), True),
            ('action', 'prune', ('keep', 'quota'), True),
        ],
        mutually_exclusive=[('tag', 'before'), ('keep', 'quota')],
        supports_check_mode=True,
    )
    params = module.params
    root = params['server_root'].rstrip('/') or '/'
    ident = instance_id(params['instance'])
    action = params['action']
    check_laid_out(module, root)

    document = larkinctl_json(module, root, ['backups', ident, 'list'])
    tags = document.get('tags', [])
    result = dict(changed=False, tags=tags)
    args = None

    if action == 'snapshot':
        if params['force'] or not tags or store_diff(module, root, ident):
            args = ['snapshot'] + (['-m', params['comment']] if params['comment'] else [])
    elif action == 'restore':
        number = chosen_tag(module, tags)
        text = store_diff(module, root, ident, number)
        if text:
            if module._diff:
                result['diff'] = dict(prepared=reversed_diff(text))
            args = ['restore', str(number)] + (['--force'] if params['force'] else [])
    else:
        for name in ('keep', 'quota'):
            if params[name] is not None and params[name] < 1:
                module.fail_json(msg='%s must be a positive number' % name)
        if params['keep'] is not None:
            if len(tags) > params['keep']:
                args = ['prune', '--keep', str(params['keep'])]
        elif copies_size(document) > params['quota'] * 1024:
            args = ['prune', '--quota', str(params['quota'])]

    if args is None:
        module.exit_json(**result)
    result['changed'] = True
    if module.check_mode:
        module.exit_json(**result)
    rc, out, err = run_larkinctl(module, root, ['backups', ident] + args)
    result['stdout'] = out
    after = larkinctl_json(module, root, ['backups', ident, 'list'])
    result['tags'] = after.get('tags', [])
    if action == 'prune':
        # The quota counts what larkinctl counts; report what it really did.
        result['changed'] = after != document
    module.exit_json(**result)


if __name__ == '__main__':
    main()
