#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: config_backup
short_description: Snapshot, restore, prune and limit the configuration backups of a Larkin instance
description:
  - Works on an instance's backup store (C(conf_bk)) through C(larkinctl backups).
  - Tags are known by their numbers, which never change and are never given
    twice; after pruning the oldest tags the numbers left may start above 1.
  - C(snapshot) runs C(larkinctl backups ID snapshot), which copies the live
    configuration files into a new tag, or makes no tag when they equal the
    newest tag. With C(comment) and nothing changed, larkinctl adds the
    comment to the newest tag instead; the module leaves the store alone
    (changed false) when that tag's comment holds it already, so a repeated
    task changes nothing. C(changed) is true when a tag was made or the
    comment was added.
  - C(restore) puts back the files of tag C(tag), or of the newest tag not after
    C(before); nothing happens when the live files equal that tag already
    (C(larkinctl backups ID diff TAG) exits 0). C(larkinctl) first keeps the
    live files as a tag, so a restore can be undone.
  - C(prune) keeps the C(keep) newest tags, or the copies within C(quota) KiB,
    once; the stored limits stay.
  - C(limits) stores the limits the store prunes itself by after every
    snapshot (C(keep) tags, C(quota) KiB, 0 for none) and prunes by them at
    once; only the limits given are set, and only when they differ from the
    stored ones.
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
    choices: [ snapshot, restore, prune, limits ]
    required: true
  comment:
    description: The comment of a new tag (C(snapshot)); added to the newest tag when nothing changed.
    type: str
  tag:
    description: The number of the tag to restore, as C(tags) lists it.
    type: int
  before:
    description: Restore the newest tag whose time is not after this (seconds since the epoch, or C(YYYY-MM-DDTHH:MM:SS) in UTC).
    type: str
  force:
    description:
      - With C(snapshot), make a tag even when nothing changed since the newest one (C(--force)).
      - With C(restore), restore while the instance runs.
    type: bool
    default: false
  keep:
    description:
      - With C(prune), the number of newest tags to keep (at least 1).
      - With C(limits), the number of tags the store keeps; 0 for no limit.
    type: int
  quota:
    description:
      - With C(prune), the KiB the copies may take (at least 1).
      - With C(limits), the KiB the store's copies may take; 0 for no quota.
    type: int
notes:
  - Supports C(check_mode) and C(diff) (for C(restore), the unified diff from the tag to the live files).
  - In check mode, C(snapshot) reports a change when C(force) is set, the store has no tag, the live files
    differ from the newest tag, or C(comment) would be added to it.
  - In check mode, C(prune) with C(quota) reports a change when the stored copies together exceed the quota.
  - In check mode, a task on an instance that does not exist yet (earlier tasks of the dry run only
    predicted it, or its server root) is skipped.
'''

EXAMPLES = r'''
- name: Keep the configuration before a change
  larkin.webserver.config_backup:
    server_root: /opt/larkin
    instance: www
    action: snapshot
    comment: before the upgrade

- name: Go back to tag 12
  larkin.webserver.config_backup:
    server_root: /opt/larkin
    instance: www
    action: restore
    tag: 12

- name: Go back to the configuration of New Year's morning
  larkin.webserver.config_backup:
    server_root: /opt/larkin
    instance: www
    action: restore
    before: "2026-01-01T06:00:00"

- name: Keep five tags
  larkin.webserver.config_backup:
    server_root: /opt/larkin
    instance: www
    action: prune
    keep: 5

- name: Keep at most twenty tags from now on, with no quota
  larkin.webserver.config_backup:
    server_root: /opt/larkin
    instance: www
    action: limits
    keep: 20
    quota: 0
'''

RETURN = r'''
tags:
  description:
    - The tags of the store afterwards, as C(larkinctl backups ID list --json) reports them, oldest first.
    - C(creation) marks the tags the creation of the instance made, each holding one more file.
  returned: always
  type: list
  elements: dict
  sample: [{"number": 7, "time": 1767268800, "comment": "fleet", "files": [{"name": "server.xml", "version": 1}],
            "creation": false}]
limits:
  description: The store's limits afterwards (0 for none).
  returned: always
  type: dict
  sample: {"keep": 20, "quota": 0}
stdout:
  description: What larkinctl printed (the tag a snapshot or restore made, or why it made none).
  returned: when larkinctl changed the store
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.larkin.webserver.plugins.module_utils.larkin import (
    check_laid_out, instance_id, is_configured, larkinctl_json, list_instances, run_larkinctl)


def store_diff(module, root, ident, tag=None):
    """`larkinctl backups ID diff [TAG]`: (whether the sides differ, the diff); fails on an error."""
    args = ['backups', ident, 'diff'] + ([str(tag)] if tag is not None else [])
    rc, out, err = run_larkinctl(module, root, args, check_rc=False)
    # As diff(1): 0 equal, 1 different, anything else went wrong.
    if rc not in (0, 1):
        module.fail_json(msg='larkinctl %s failed (exit status %d): %s' % (' '.join(args), rc, err.strip()),
                         rc=rc, stdout=out, stderr=err)
    return rc == 1, out


def has_comment(tag, comment):
    """Whether TAG's comment holds COMMENT, alone or joined to others with '; ' as larkinctl joins them."""
    return comment in (tag.get('comment') or '').split('; ')


def chosen_tag(module, tags):
    """The number of the tag a restore would put back, or fails."""
    numbers = [t['number'] for t in tags]
    tag = module.params['tag']
    if tag is not None:
        if tag not in numbers:
            have = ', '.join(str(n) for n in numbers) or 'none'
            module.fail_json(msg='no tag %d (the store has %s)' % (tag, have))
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


def snapshot_args(module, root, ident, tags):
    """The arguments of the snapshot to run, or None when it would change nothing."""
    params = module.params
    comment = ['-m', params['comment']] if params['comment'] else []
    if params['force']:
        return ['snapshot'] + comment + ['--force']
    # Against the newest tag by number: right after a restore, diff without a
    # tag compares with the restored one, while snapshot compares with the newest.
    if not tags or store_diff(module, root, ident, tags[-1]['number'])[0]:
        return ['snapshot'] + comment
    if params['comment'] and not has_comment(tags[-1], params['comment']):
        return ['snapshot'] + comment
    return None


def prune_args(module, document):
    params = module.params
    if (params['keep'] is None) == (params['quota'] is None):
        module.fail_json(msg='prune takes one of keep and quota')
    for name in ('keep', 'quota'):
        if params[name] is not None and params[name] < 1:
            module.fail_json(msg='%s must be a positive number' % name)
    if params['keep'] is not None:
        if len(document.get('tags', [])) > params['keep']:
            return ['prune', '--keep', str(params['keep'])]
    elif copies_size(document) > params['quota'] * 1024:
        return ['prune', '--quota', str(params['quota'])]
    return None


def limits_args(module, document):
    stored = document.get('limits') or {}
    args = []
    for name in ('keep', 'quota'):
        value = module.params[name]
        if value is None:
            continue
        if value < 0:
            module.fail_json(msg='%s must be 0 (none) or a positive number' % name)
        if stored.get(name, 0) != value:
            args += ['--' + name, str(value)]
    return ['limits'] + args if args else None


def main():
    module = AnsibleModule(
        argument_spec=dict(
            server_root=dict(type='path', required=True),
            instance=dict(type='str', required=True),
            action=dict(type='str', choices=['snapshot', 'restore', 'prune', 'limits'], required=True),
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
            ('action', 'limits', ('keep', 'quota'), True),
        ],
        mutually_exclusive=[('tag', 'before')],
        supports_check_mode=True,
    )
    params = module.params
    root = params['server_root'].rstrip('/') or '/'
    ident = instance_id(params['instance'])
    action = params['action']
    laid_out = check_laid_out(module, root, predict=module.check_mode)
    if module.check_mode and not (laid_out and is_configured(root) and
                                  ident in list_instances(module, root, admin=True)):
        # Earlier tasks of the same dry run only predicted the root or the
        # instance: there is no store to look at yet.
        module.exit_json(changed=False, skipped=True, tags=[], limits={},
                         msg='%s does not exist yet in %s; nothing to predict' % (ident, root))

    document = larkinctl_json(module, root, ['backups', ident, 'list'])
    tags = document.get('tags', [])
    result = dict(changed=False, tags=tags, limits=document.get('limits') or {})
    args = None

    if action == 'snapshot':
        args = snapshot_args(module, root, ident, tags)
    elif action == 'restore':
        number = chosen_tag(module, tags)
        differs, text = store_diff(module, root, ident, number)
        if differs:
            if module._diff:
                result['diff'] = dict(prepared=reversed_diff(text))
            args = ['restore', str(number)] + (['--force'] if params['force'] else [])
    elif action == 'prune':
        args = prune_args(module, document)
    else:
        args = limits_args(module, document)

    if args is None:
        module.exit_json(**result)
    result['changed'] = True
    if module.check_mode:
        module.exit_json(**result)
    rc, out, err = run_larkinctl(module, root, ['backups', ident] + args)
    result['stdout'] = out
    after = larkinctl_json(module, root, ['backups', ident, 'list'])
    result['tags'] = after.get('tags', [])
    result['limits'] = after.get('limits') or {}
    if action in ('snapshot', 'prune'):
        # What larkinctl really did: a snapshot of unchanged files may make no
        # tag, and the quota counts what larkinctl counts.
        result['changed'] = after != document
    module.exit_json(**result)


if __name__ == '__main__':
    main()
