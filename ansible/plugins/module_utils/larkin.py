# -*- coding: utf-8 -*-
# Shared by the modules of larkin.webserver: where a server root keeps its
# programs, and larkinctl's JSON documents. Everything about the state of a
# root is asked of larkinctl; the modules never read its configuration files
# themselves.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import base64
import hashlib
import json
import os
import re
import stat

ADMIN_SERVER_ID = 'https-admserv'


def larkinctl_path(root):
    return os.path.join(root, 'bin', 'https', 'bin', 'larkinctl')


def coresetup_path(root):
    return os.path.join(root, 'bin', 'https', 'bin', 'coresetup')


def install_path(root):
    return os.path.join(root, 'bin', 'https', 'httpadmin', 'bin', 'install')


def instance_id(name):
    """The directory name of an instance: 'www' and 'https-www' both give 'https-www'."""
    return name if name.startswith('https-') else 'https-' + name


def short_id(name):
    """The identifier install takes: 'https-www' and 'www' both give 'www'."""
    return name[len('https-'):] if name.startswith('https-') else name


def missing_program(root):
    """The first program cmake --install lays out that ROOT lacks, or None when it has them all."""
    for path in (coresetup_path(root), larkinctl_path(root), install_path(root)):
        if not os.access(path, os.X_OK):
            return path
    return None


def check_laid_out(module, root, predict=False):
    """Fails the module unless ROOT holds the programs cmake --install lays out.

    With PREDICT (check mode, where an earlier task may only have predicted
    laying the root out) a missing program is no failure: returns False, and
    the caller reports what it would do. True when the root is laid out.
    """
    if not os.path.isabs(root):
        module.fail_json(msg='server_root must be an absolute path: %s' % root)
    path = missing_program(root)
    if path is None:
        return True
    if predict:
        return False
    module.fail_json(msg='%s is not a laid-out server root: %s is missing' % (root, path))


def is_configured(root):
    """coresetup has run when the administration server's directory exists."""
    try:
        return stat.S_ISDIR(os.lstat(os.path.join(root, ADMIN_SERVER_ID)).st_mode)
    except OSError:
        return False


def run_larkinctl(module, root, args, check_rc=True):
    """Runs larkinctl on ROOT; returns (rc, stdout, stderr)."""
    cmd = [larkinctl_path(root), '--root', root] + list(args)
    rc, out, err = module.run_command(cmd)
    if check_rc and rc != 0:
        module.fail_json(msg='larkinctl %s failed (exit status %d): %s' % (' '.join(args), rc, err.strip()),
                         rc=rc, stdout=out, stderr=err, cmd=cmd)
    return rc, out, err


def larkinctl_json(module, root, args):
    """Runs `larkinctl ARGS --json` on ROOT and returns its document."""
    rc, out, err = run_larkinctl(module, root, list(args) + ['--json'])
    try:
        return json.loads(out)
    except ValueError as e:
        module.fail_json(msg='larkinctl %s --json did not print JSON: %s' % (' '.join(args), e),
                         stdout=out, stderr=err)


def list_instances(module, root, admin=False):
    """The instances of ROOT as `larkinctl list --json` reports them, by directory name; the
    administration server, which coresetup makes and no module manages, is left out unless ADMIN."""
    document = larkinctl_json(module, root, ['list'])
    return dict((entry['id'], entry) for entry in document.get('instances', []) if admin or not entry.get('admin'))


# The settings `larkinctl set` changes: the module parameter, the key
# `larkinctl list --json` reports it under, and set's KEY.
SETTINGS = (('server_name', 'server_name', 'server-name'), ('port', 'port', 'port'),
            ('user', 'user', 'user'), ('docroot', 'docroot', 'docroot'))


def setting_changes(wanted, entry):
    """[(set's KEY, wanted value, current value)] for each of WANTED (parameter -> value, None for
    not managed) that differs from the instance ENTRY of `larkinctl list --json`."""
    changes = []
    for param, key, set_key in SETTINGS:
        value = wanted.get(param)
        if value is None:
            continue
        have = entry.get(key)
        if param == 'docroot' and isinstance(have, str):
            # A trailing slash names the same directory.
            value = value.rstrip('/') or '/'
            have = have.rstrip('/') or '/'
        if value != have:
            changes.append((set_key, value, have))
    return changes


def run_set(module, root, ident, changes, dry_run=False, reload=False):
    """Runs `larkinctl set ID KEY=VALUE... --json` for CHANGES (from setting_changes) and returns its
    document. Fails the module with larkinctl's reason when set refuses the values or could not
    apply them (the document then says whether it rolled back)."""
    args = ['set', ident] + ['%s=%s' % (key, value) for key, value, have in changes]
    if any(key == 'docroot' for key, value, have in changes):
        # install makes a missing document root; a changed one is made the same way.
        args.append('--create-docroot')
    if dry_run:
        args.append('--dry-run')
    if reload:
        args.append('--reload')
    args.append('--json')
    rc, out, err = run_larkinctl(module, root, args, check_rc=False)
    try:
        document = json.loads(out)
    except ValueError:
        document = None
    if not isinstance(document, dict):
        module.fail_json(msg='larkinctl %s failed (exit status %d): %s' % (' '.join(args), rc, err.strip()),
                         rc=rc, stdout=out, stderr=err)
    if rc != 0 or document.get('error'):
        what = {'rolled-back': 'failed and was rolled back',
                'rollback-failed': 'failed, and so did its rollback'}.get(document.get('result'), 'was refused')
        module.fail_json(msg='larkinctl set %s %s %s: %s' % (
            ident, ' '.join('%s=%s' % (key, value) for key, value, have in changes), what,
            document.get('error') or err.strip()), rc=rc, set=document, stderr=err)
    return document


def set_changes(document):
    """Whether a `larkinctl set --json` DOCUMENT changed the instance or, from --dry-run, would."""
    return bool(document.get('changed')) or document.get('result') == 'would-change'


def set_diff(document):
    """The diff entry of a `larkinctl set --json` DOCUMENT, or None when it changes no file."""
    text = document.get('diff') or ''
    if not text:
        return None
    return dict(prepared=text)


def instance_status(module, root, ident):
    """One instance's entry of `larkinctl status --json` (exit status 3 only says it does not run)."""
    rc, out, err = run_larkinctl(module, root, ['status', '--json', ident], check_rc=False)
    if rc not in (0, 3):
        module.fail_json(msg='larkinctl status %s failed (exit status %d): %s' % (ident, rc, err.strip()))
    try:
        entries = json.loads(out)
    except ValueError as e:
        module.fail_json(msg='larkinctl status --json did not print JSON: %s' % e, stdout=out)
    for entry in entries:
        if entry.get('id') == ident:
            return entry
    module.fail_json(msg='larkinctl status does not report %s' % ident, stdout=out)


def backup_files(module, root, ident):
    """The live configuration files an instance's backup store keeps, as paths below ROOT."""
    document = larkinctl_json(module, root, ['backups', ident, 'list'])
    paths = []
    for entry in document.get('files', []):
        live = entry.get('live') or ''
        if live.startswith(root.rstrip('/') + '/'):
            live = live[len(root.rstrip('/')) + 1:]
        if live and not live.startswith('/'):
            paths.append(live)
    return sorted(paths)


def read_below(root, relative, limit=65536):
    """The text of ROOT/RELATIVE for a diff, or None: never through a link, at most LIMIT bytes."""
    path = os.path.join(root, relative)
    flags = os.O_RDONLY | getattr(os, 'O_NOFOLLOW', 0) | getattr(os, 'O_NONBLOCK', 0)
    try:
        fd = os.open(path, flags)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        data = os.read(fd, limit + 1)
    finally:
        os.close(fd)
    if b'\0' in data:
        return '(binary file, %d bytes)\n' % len(data)
    text = data[:limit].decode('utf-8', 'replace')
    if len(data) > limit:
        text += '\n(cut at %d bytes)\n' % limit
    return text


def password_digest(password):
    """The digest entry coresetup and `larkinctl admin-password` store for PASSWORD:
    "{SHA}" and the base64 of its SHA-1 digest."""
    digest = hashlib.sha1(password.encode('utf-8')).digest()
    return '{SHA}' + base64.b64encode(digest).decode('ascii')


CONSOLE_PASSWORD = 'setup/console/admpw'


def admin_password_line(root):
    """(name, digest) of the administrator's line in root's own copy of admpw (ROOT/setup/console,
    which only root enters), or None when there is none. The administration server's admpw is not
    read: its directory belongs to the server's account."""
    text = read_below(root, CONSOLE_PASSWORD, limit=4096)
    line = (text or '').split('\n', 1)[0].rstrip('\r')
    name, colon, digest = line.partition(':')
    if colon and name and digest:
        return name, digest
    return None


_ARCHIVE_LINE = re.compile(r'configuration kept in (\S.*)$', re.MULTILINE)


def archive_from_remove(out):
    """The archive path `larkinctl remove` printed, or None."""
    match = _ARCHIVE_LINE.search(out)
    return match.group(1).strip() if match else None
