#!/usr/bin/python3
# The program's own window heard as a screen reader hears it: the real program in window
# mode under Xvfb, its page read and driven through the accessibility bus (AT-SPI), with
# the program's server and the brand portal played by quorin-fakes. What the bus carries
# is what a screen reader can say: the text of events, names, descriptions and states.
#
# Run by ctest under xvfb-run and dbus-run-session; QUORIN_BIN and QUORIN_FAKES_BIN name
# the two programs. Every wait is for a state of the tree (with a hang guard), never for a
# stretch of time.
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402

QUORIN = os.environ['QUORIN_BIN']
FAKES = os.environ['QUORIN_FAKES_BIN']
HANG = float(os.environ.get('QUORIN_HANG', '300'))  # seconds: only a wait that fails uses it
# Where a failed wait writes the whole accessible tree, for finding out why.
DUMP_TO = os.environ.get('QUORIN_SR_DUMP')
ACCOUNT, PASSWORD = '13800000000', 'secret1'


def pump():
    ctx = GLib.MainContext.default()
    while ctx.pending():
        ctx.iteration(False)


def wait_for(what, fn, limit=HANG):
    end = time.monotonic() + limit
    while True:
        pump()
        try:
            v = fn()
        except GLib.Error:
            v = None  # an object that went away while it was read
        if v:
            return v
        if time.monotonic() > end:
            if DUMP_TO:
                with open(DUMP_TO, 'a') as f:
                    f.write(f'==== {what}\n')
                    for n in walk(Atspi.get_desktop(0)):
                        f.write(f'{role(n)!r} name={name(n)!r} desc={description(n)!r} text={text_of(n)[:80]!r}\n')
            raise AssertionError('timed out waiting for ' + what)
        time.sleep(0.05)


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def post(url, body=None, headers=None):
    data = json.dumps(body if body is not None else {}).encode()
    req = urllib.request.Request(url, data=data, method='POST',
                                 headers={'Content-Type': 'application/json', **(headers or {})})
    with urllib.request.urlopen(req, timeout=60) as res:
        return json.loads(res.read() or b'null')


def get(url):
    with urllib.request.urlopen(url, timeout=60) as res:
        return json.loads(res.read())


# ---- the accessible tree

def name(node):
    try:
        return (node.get_name() or '').strip()
    except GLib.Error:
        return ''


def role(node):
    try:
        return node.get_role_name() or ''
    except GLib.Error:
        return ''


def description(node):
    try:
        return (node.get_description() or '').strip()
    except GLib.Error:
        return ''


def text_of(node):
    try:
        t = node.get_text_iface()
        return t.get_text(0, t.get_character_count()) if t else ''
    except GLib.Error:
        return ''


def has_state(node, state):
    try:
        return node.get_state_set().contains(state)
    except GLib.Error:
        return False


def children(node):
    try:
        n = node.get_child_count()
    except GLib.Error:
        return []
    out = []
    for i in range(n):
        try:
            c = node.get_child_at_index(i)
        except GLib.Error:
            c = None
        if c is not None:
            out.append(c)
    return out


def walk(node, depth=0):
    if depth > 80:
        return
    yield node
    for c in children(node):
        yield from walk(c, depth + 1)


def find_all(root, pred):
    return [n for n in walk(root) if pred(n)]


def find(root, pred):
    for n in walk(root):
        if pred(n):
            return n
    return None


def process_children(pid):
    try:
        with open(f'/proc/{pid}/task/{pid}/children') as f:
            return {int(c) for c in f.read().split()}
    except OSError:
        return set()


def app_of(pid):
    """The window program `pid` on the bus, once its page is there."""
    for a in children(Atspi.get_desktop(0)):
        try:
            if a.get_process_id() == pid and find(a, lambda n: role(n) == 'document web'):
                return a
        except GLib.Error:
            pass
    return None


def layer_of(node):
    """The dialog that holds `node`, if any."""
    try:
        n = node.get_parent()
        for _ in range(60):
            if n is None:
                return None
            if role(n) in ('dialog', 'alert'):
                return n
            n = n.get_parent()
    except GLib.Error:
        pass
    return None


def press(node):
    try:
        action = node.get_action_iface()
        return bool(action) and action.do_action(0)
    except GLib.Error:
        return False


def key(keysym):
    Atspi.generate_keyboard_event(keysym, None, Atspi.KeySynthType.SYM)


def type_into(node, text):
    """Types `text` into a field as a keyboard would, once it has the focus."""
    wait_for('the field to take the focus', lambda: node.get_component_iface().grab_focus() and has_state(node, Atspi.StateType.FOCUSED))
    Atspi.generate_keyboard_event(0, text, Atspi.KeySynthType.STRING)
    # A password field shows each typed character as a dot: its length says every key arrived.
    wait_for('the typed text', lambda: text_of(node) == text or role(node) == 'password text' and len(text_of(node)) == len(text))


KEY_RETURN, KEY_ESCAPE, KEY_TAB = 0xff0d, 0xff1b, 0xff09

# The portal's pages a crawl waits on, and the line it shows while it waits for each.
HELD_LINES = {'entry': '访问登录入口页', 'login': '提交账号密码', 'sales': '抓取 {period} 报表',
              'invoice': '抓取 {period} 开票对账表'}


class Events:
    """What the bus says: every event of the kinds a screen reader speaks from."""

    KINDS = ('object:children-changed:add', 'object:text-changed:insert', 'object:announcement',
             'object:state-changed:focused', 'object:state-changed:expanded')

    def __init__(self):
        self.log = []
        self.listener = Atspi.EventListener.new(self.on_event)
        for kind in self.KINDS:
            self.listener.register(kind)

    def on_event(self, e):
        try:
            texts = []
            if isinstance(e.any_data, str):
                texts.append(e.any_data)
            elif isinstance(e.any_data, Atspi.Accessible):
                texts += [name(e.any_data), text_of(e.any_data)]
                texts += [text_of(c) for c in children(e.any_data)]
            if e.type.startswith('object:text-changed') or e.type.startswith('object:children-changed'):
                texts.append(text_of(e.source))
            entry = {'type': e.type, 'detail1': e.detail1, 'source': e.source,
                     'role': role(e.source), 'name': name(e.source), 'texts': [t for t in texts if t]}
            if e.type == 'object:state-changed:focused':
                # Which program, and which dialog the focus landed in, read as it landed.
                entry['pid'] = e.source.get_process_id()
                layer = layer_of(e.source)
                entry['dialog'] = name(layer) if layer else ''
            self.log.append(entry)
        except GLib.Error:
            pass

    def said(self, text, since=0):
        """Whether an event from the `since`th on carried `text`."""
        return any(text in t for ev in self.log[since:] if not ev['type'].startswith('object:state') for t in ev['texts'])

    def focused(self):
        for ev in reversed(self.log):
            if ev['type'] == 'object:state-changed:focused' and ev['detail1'] == 1:
                return ev['source']
        return None

    def focus_moves(self, pid, since=0):
        """The objects that took the focus in program `pid` (its page lives in a web process
        of its own), from the `since`th event on."""
        pids = {pid} | process_children(pid)
        return [ev for ev in self.log[since:] if ev['type'] == 'object:state-changed:focused' and ev['detail1'] == 1
                and ev.get('pid') in pids]

    def focus_landed_once(self, pid, since, button, dialog):
        """The first move of the focus to `button` of `dialog` after `since`, when it is where
        the focus stays: every later move went to that same, living button (a bounce through
        another object, one since gone, makes a screen reader say the button twice or not at
        all)."""
        moves = self.focus_moves(pid, since)
        # `button` None: the dialog itself, which takes the focus as it opens.
        def lands(ev):
            if button is None:
                return ev['role'] in ('dialog', 'alert') and ev['name'] == dialog
            return ev['role'] == 'push button' and ev['name'] == button and ev['dialog'] == dialog
        first = next((i for i, ev in enumerate(moves) if lands(ev)), None)
        if first is None:
            return None
        after = [f"{ev['role']} {ev['name']!r} in {ev['dialog']!r}" + (' (gone)' if has_state(ev['source'], Atspi.StateType.DEFUNCT) else '')
                 for ev in moves[first + 1:]]
        return {'source': moves[first]['source'], 'after': after}


class Window(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix='quorin-sr-')
        cls.procs = []
        # The fakes: the program's server and a portal with the trial's dealers.
        fakes = subprocess.Popen([FAKES, '--port', '0', '--trial'], stdout=subprocess.PIPE, text=True)
        cls.procs.append(fakes)
        line = fakes.stdout.readline()
        assert line.startswith('listening on '), line
        cls.fakes = line.split()[-1]
        post(cls.fakes + '/__fake/server/accounts', {'account': ACCOUNT, 'password': PASSWORD, 'nickname': '测试'})
        post(cls.fakes + '/__fake/server/config', {'issueTokens': False})  # the account is its bearer
        cls.dealers = get(cls.fakes + '/__fake/portal/accounts')
        cls.env = dict(os.environ, APPDATA=cls.root, LOCALAPPDATA=cls.root, QUORIN_SERVER_URL=cls.fakes,
                       QUORIN_PORTAL_URL=cls.fakes, QUORIN_SCHEDULER='off', AI_DEV_MOCK='1',
                       XDG_DOWNLOAD_DIR=os.path.join(cls.root, 'Downloads'))
        cls.seed()
        # The portal keeps each page the crawl asks for until the test lets it answer: the
        # line the crawl shows meanwhile stands until the test has heard it.
        for page in HELD_LINES:
            post(cls.fakes + '/__fake/portal/faults', {'page': page, 'kind': 'hold', 'times': 1000})
        # A remembered sign-in the server accepts opens the page on its frame.
        data = os.path.join(cls.root, 'morvanta')
        with open(os.path.join(data, 'auth_session.json'), 'w') as f:
            json.dump({'refreshToken': '', 'token': ACCOUNT, 'user': {'account': ACCOUNT}}, f)
        Atspi.init()
        cls.events = Events()
        env = dict(cls.env, QUORIN_LAN_PORT=str(free_port()))
        cls.program = subprocess.Popen([QUORIN], env=env, stderr=open(os.path.join(cls.root, 'stderr.txt'), 'w'))
        cls.procs.append(cls.program)
        cls.app = wait_for('the program on the accessibility bus', cls.find_app)

    @property
    def doc(self):
        """The page now: a load in the window (the sign-in's first page) makes a new one."""
        return find(self.app, lambda n: role(n) == 'document web') or self.app

    @classmethod
    def find_app(cls):
        return app_of(cls.program.pid)

    @classmethod
    def seed(cls):
        """Three of the trial's dealers registered through the program's headless door."""
        token = 'screen-reader-test-token-0123456789'
        port_file = os.path.join(cls.root, 'port.txt')
        env = dict(cls.env, QUORIN_IPC_TOKEN=token, QUORIN_PORT_FILE=port_file, QUORIN_LAN_PORT=str(free_port()))
        serve = subprocess.Popen([QUORIN, '--serve', '--port', '0'], env=env, stderr=subprocess.DEVNULL)
        try:
            port = wait_for('the headless door', lambda: os.path.exists(port_file) and open(port_file).read().strip())
            origin = 'http://127.0.0.1:' + port
            for i, d in enumerate(cls.dealers[:3]):
                # The third one's password is out of date: the portal refuses it.
                reply = post(origin + '/__mv/invoke', {'cmd': 'db_add', 'args': {'payload': {
                    'name': d['name'], 'account': d['account'], 'credential': d['password'] if i < 2 else 'outdated-1',
                    'district': d.get('region', '')}}}, {'X-MV-Token': token})
                assert reply['r']['ok'], reply
        finally:
            serve.send_signal(signal.SIGTERM)
            serve.wait(120)

    @classmethod
    def let_the_portal_go(cls):
        """Drops the holds and lets every waiting page answer."""
        post(cls.fakes + '/__fake/portal/reset')
        post(cls.fakes + '/__fake/portal/release')

    @classmethod
    def tearDownClass(cls):
        try:
            cls.let_the_portal_go()
        except OSError:
            pass  # the fakes already gone
        for p in reversed(cls.procs):
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(cls.root, ignore_errors=True)

    # ---- helpers over the page

    def dialog(self, title):
        """The open dialog named `title`: a layer teleported to the end of the page."""
        for n in walk(self.doc):
            if role(n) in ('dialog', 'alert') and name(n) == title:
                return n
        return None

    def gone(self, title):
        return self.dialog(title) is None

    def control(self, kind, label, root=None):
        return find(root or self.doc, lambda n: role(n) == kind and name(n) == label)

    def press_named(self, kind, label, root=None):
        wait_for(f'{kind} {label} pressed', lambda: press(self.control(kind, label, root)) if self.control(kind, label, root) else None)

    def focused_heading(self):
        """The view's region that took the focus (named by the view)."""
        return find(self.doc, lambda n: role(n) in ('landmark', 'heading') and has_state(n, Atspi.StateType.FOCUSED))

    def open_view(self, link, heading=None):
        """Follows a sidebar or tab link; answers the heading that took the focus, the
        view's own (`heading`) or else the frame's, which reads as the link."""
        self.press_named('link', link)
        want = heading or link
        return wait_for(f'the focus on the heading of {link}', lambda: (h := self.focused_heading()) and want in name(h) and h)

    def assertFocusLandsOnce(self, button, dialog, since, *overlays):
        """Once the `overlays` are gone, the focus is on `button` of `dialog`, and it moved
        there once after the `since`th event: nothing, let alone an object since gone, took
        it in between."""
        pid = self.program.pid

        def settled():
            if not all(self.gone(o) for o in overlays):
                return None
            landed = self.events.focus_landed_once(pid, since, button, dialog)
            return landed if landed and has_state(landed['source'], Atspi.StateType.FOCUSED) else None
        landed = wait_for(f'the focus on {dialog}\'s {button}, the page behind free', settled)
        self.assertEqual(landed['after'], [], f'the focus moved on from {dialog}\'s {button}')

    # ---- what is heard

    def test_1_a_crawl_is_heard_line_by_line_and_its_failures_described_whole(self):
        # The store has dealers and no month yet: opening the page starts the first crawl.
        # Whatever happens here, the views after it get a portal that answers.
        self.addCleanup(self.let_the_portal_go)
        overlay = wait_for('the crawl overlay', lambda: self.dialog('正在抓取销售数据'))

        def crawl_over():
            # Asks the overlay itself first: a walk of the tree takes long on a busy machine.
            try:
                states = overlay.get_state_set()
                return states.contains(Atspi.StateType.DEFUNCT) or not states.contains(Atspi.StateType.SHOWING)
            except GLib.Error:
                return True
        heard = []
        since = 0  # the program's first crawl: nothing was said before it
        # The program gives up on a page the portal keeps 20 s: each line's wait reads the
        # events only (never the whole tree), and ends before that, so the crawl that follows
        # is the one a user has and not one of pages given up.
        while True:
            held = wait_for('a page the portal holds, or the end of the crawl',
                            lambda: get(self.fakes + '/__fake/portal/held')['held'] > 0 and 'held' or
                            crawl_over() and self.gone('正在抓取销售数据') and 'end')
            if held == 'end':
                break
            # The crawl waits on the page it asked for last, under the line it showed just before.
            asked = get(self.fakes + '/__fake/portal/requests')[-1]
            want = HELD_LINES[asked['page']].format(period=asked['period'])
            wait_for(f'the line {want} in an event while its page is held', lambda: self.events.said(want, since), 18)
            heard.append(want)
            since = len(self.events.log)
            post(self.fakes + '/__fake/portal/release')
        self.let_the_portal_go()
        # Every dealer signed in (or tried to) and both reports of the month were asked for.
        self.assertGreaterEqual(heard.count('访问登录入口页'), 3, heard)
        self.assertTrue(any(t.endswith(' 报表') for t in heard), heard)
        self.assertTrue(any(t.endswith(' 开票对账表') for t in heard), heard)
        # One account's password is out of date: the warning names it in its description.
        warning = wait_for('客户凭证异常', lambda: self.dialog('客户凭证异常'))
        text = description(warning)
        # It opens once the crawl and the load after it are over, and the focus lands on its
        # button once and stays there.
        self.assertFocusLandsOnce(None, '客户凭证异常', 0, '正在抓取销售数据', '正在加载本地数据')
        key(KEY_ESCAPE)
        wait_for('客户凭证异常 to close by Escape', lambda: self.gone('客户凭证异常'))
        self.assertIn('以下 1 个客户凭证登录失败，本次未抓取到数据。请在凭证管理中修改账号密码后重新抓取：', text)
        self.assertIn(self.dealers[2]['name'], text)
        self.assertIn(self.dealers[2]['account'], text)

    def test_2_rows_are_named_by_their_dealer_and_menu_buttons_say_whether_they_are_open(self):
        names = {d['name'] for d in self.dealers[:3]}
        rows = wait_for('the dealer rows', lambda: [n for n in walk(self.doc) if role(n) == 'table row'
                                                    and description(n).startswith('按 Enter 打开客户详情')])
        self.assertEqual(sorted(name(r) for r in rows), sorted(names))

        def menus_hold(view):
            menus = wait_for(f'the menu buttons of {view}', lambda: [
                n for n in walk(self.doc) if role(n) in ('combo box', 'push button')
                and name(n).split(' ')[0] in ('区域', '客户', '年份', '月份', '物料')])
            self.assertEqual(sorted(name(m).split(' ')[0] for m in menus), sorted(['区域', '客户', '年份', '月份', '物料']))
            for m in menus:
                self.assertTrue(has_state(m, Atspi.StateType.EXPANDABLE), f'{view} {name(m)} is not expandable')
                self.assertFalse(has_state(m, Atspi.StateType.EXPANDED), f'{view} {name(m)} says it is open')
            menu = menus[-1]
            self.assertTrue(press(menu))
            wait_for(f'{view} {name(menu)} to say it is open', lambda: has_state(menu, Atspi.StateType.EXPANDED))
            self.assertTrue(press(menu))
            wait_for(f'{view} {name(menu)} to say it is closed', lambda: not has_state(menu, Atspi.StateType.EXPANDED))
        menus_hold('客户数据')
        self.open_view('透视分析')
        menus_hold('透视分析')

    def test_3_a_new_view_takes_the_focus_to_its_heading(self):
        views = [('数据分析', None), ('透视分析', None), ('AI 分析', None), ('设置', None), ('插件', None),
                 ('客户数据', None), ('凭证管理', None), ('产品系列', None), ('客户数据', None)]
        for link, heading in views:
            self.open_view(link, heading)
        # A row's Enter opens the dealer's 客户详情, its heading the dealer's name.
        row = wait_for('a dealer row', lambda: find(self.doc, lambda n: role(n) == 'table row' and name(n) == self.dealers[0]['name']))
        self.assertTrue(row.get_component_iface().grab_focus())
        wait_for('the row to take the focus', lambda: has_state(row, Atspi.StateType.FOCUSED))
        key(KEY_RETURN)
        wait_for('the focus on 客户详情\'s heading, the dealer\'s name',
                 lambda: (h := self.focused_heading()) and name(h) == '客户详情 ' + self.dealers[0]['name'])
        # 数据口径 says whether it is open.
        basis = wait_for('数据口径', lambda: find(self.doc, lambda n: name(n) == '数据口径'))
        self.assertTrue(has_state(basis, Atspi.StateType.EXPANDABLE))
        self.assertFalse(has_state(basis, Atspi.StateType.EXPANDED))
        self.assertTrue(press(basis))
        wait_for('数据口径 to say it is open', lambda: has_state(basis, Atspi.StateType.EXPANDED))

    def test_4_a_password_is_never_part_of_a_name(self):
        self.open_view('客户数据')
        self.open_view('凭证管理')
        self.press_named('push button', '添加新客户')
        form = wait_for('the customer form', lambda: find(self.doc, lambda n: role(n) in ('dialog', 'alert') and '客户' in name(n)))
        field = wait_for('the password field', lambda: find(form, lambda n: role(n) == 'password text'))
        self.addCleanup(key, KEY_ESCAPE)
        self.assertEqual(name(field), '登录密码')
        type_into(field, 'secret12')
        self.press_named('push button', '显示密码', form)
        wait_for('the password shown', lambda: find(form, lambda n: role(n) == 'entry' and text_of(n) == 'secret12'))
        shown = find(form, lambda n: role(n) == 'entry' and text_of(n) == 'secret12')
        self.assertEqual(name(shown), '登录密码')
        leaks = [f'{role(n)} {name(n)}' for n in walk(self.app) if 'secret12' in name(n) or 'secret12' in description(n)]
        self.assertEqual(leaks, [])
        key(KEY_ESCAPE)
        wait_for('the form to close by Escape', lambda: find(self.doc, lambda n: role(n) == 'password text' or text_of(n) == 'secret12') is None)

    def test_5_the_weekly_report_export_is_text_in_the_tree(self):
        self.open_view('数据分析')
        wait_for('每日周报下载 pressed', lambda: (b := find(self.doc, lambda n: role(n) == 'push button' and name(n) == '每日周报下载'
                                                          and has_state(n, Atspi.StateType.ENABLED))) and press(b))
        preview = wait_for('每日周报', lambda: self.dialog('每日周报'))
        self.press_named('push button', '导出 Excel', preview)
        # The window asks where to save it; its offer (the Downloads folder) is taken.
        chooser = wait_for('the save dialog', lambda: find(self.app, lambda n: role(n) == 'file chooser' and name(n) == '导出每日周报'))
        wait_for('保存 pressed', lambda: (b := find(chooser, lambda n: role(n) == 'push button' and name(n).replace('_', '') in ('保存', 'Save', '保存(S)')))
                 and press(b))
        said = wait_for('the export message', lambda: find(self.doc, lambda n: text_of(n).startswith('✅ 每日周报已导出：')))
        self.assertIn('每日周报_', text_of(said))
        self.assertIn('.xlsx', text_of(said))

    def test_6_an_ai_answer_is_announced(self):
        self.open_view('AI 分析')
        box = wait_for('the question box', lambda: find(self.doc, lambda n: role(n) in ('entry', 'text') and name(n) == '输入问题'))
        type_into(box, 'where is the data kept?')  # typed keys: Latin text
        self.press_named('push button', '发送')

        def live(n):
            try:
                return (n.get_attributes() or {}).get('live') == 'polite'
            except GLib.Error:
                return False

        def announced():
            for n in walk(self.doc):
                if live(n) and role(n) != 'status bar':
                    for c in children(n):
                        if text_of(c).strip():
                            return text_of(c).strip()
            return None
        answer = wait_for('the answer in the live region', announced)
        # The same text is in the chat, and the bus carried it when it was added.
        shown = [n for n in walk(self.doc) if text_of(n).strip() == answer and not live(n)]
        self.assertGreaterEqual(len(shown), 2, 'the answer is in the chat beside the live region')
        wait_for('the answer in an event', lambda: self.events.said(answer))

    def test_8_an_account_test_is_described_whole_and_its_end_takes_the_focus_once(self):
        self.open_view('客户数据')
        self.open_view('凭证管理')
        # The third dealer's stored password is out of date: saving it unchanged tests it.
        dealer = self.dealers[2]
        self.addCleanup(self.let_the_portal_go)
        post(self.fakes + '/__fake/portal/faults', {'page': 'entry', 'kind': 'hold', 'times': 1})
        self.press_named('push button', f'编辑 {dealer["name"]}')
        form = wait_for('编辑客户', lambda: self.dialog('编辑客户'))
        self.press_named('push button', '保存', form)
        overlay = wait_for('客户数据抓取', lambda: self.dialog('客户数据抓取'))
        wait_for('the test\'s sign-in page held', lambda: get(self.fakes + '/__fake/portal/held')['held'] > 0)
        # Its description is its whole message: what it does, the account under way, the time.
        wanted = ('正在抓取客户数据…', f'第 1 / 1 个：{dealer["name"]}', '已用时间')
        wait_for('the whole message as 客户数据抓取\'s description', lambda: all(t in description(overlay) for t in wanted))
        since = len(self.events.log)
        self.let_the_portal_go()
        wait_for('the result as its description', lambda: '账号测试完成：成功 0 个，失败 1 个' in description(overlay))
        # At the end the result takes the focus, named by its counts.
        wait_for('the focus on the result at the end of the test',
                 lambda: any(ev['role'] == 'status bar' and '账号测试完成：成功 0 个，失败 1 个' in ev['name']
                             for ev in self.events.focus_moves(self.program.pid, since)))
        # The overlay closes by itself and the warning takes the focus from it straight.
        warning = wait_for('客户凭证异常', lambda: self.dialog('客户凭证异常'))
        self.assertFocusLandsOnce(None, '客户凭证异常', since, '客户数据抓取')
        self.assertIn(dealer['name'], description(warning))
        key(KEY_ESCAPE)
        wait_for('客户凭证异常 to close by Escape', lambda: self.gone('客户凭证异常'))

    def test_9_a_new_user_s_first_dialog_and_its_way_to_the_accounts_hand_the_focus_to_the_view(self):
        # A program of its own on an empty data folder, with no remembered sign-in.
        root = tempfile.mkdtemp(prefix='quorin-sr-new-')
        self.addCleanup(shutil.rmtree, root, True)
        env = dict(self.env, APPDATA=root, LOCALAPPDATA=root, QUORIN_LAN_PORT=str(free_port()))
        self.program = subprocess.Popen([QUORIN], env=env, stderr=subprocess.DEVNULL)

        def stop():
            self.program.send_signal(signal.SIGTERM)
            try:
                self.program.wait(120)
            except subprocess.TimeoutExpired:
                self.program.kill()
                self.program.wait()
        self.addCleanup(stop)
        self.app = wait_for('the new program on the accessibility bus', lambda: app_of(self.program.pid))
        # Signed in by keyboard: the two fields typed into, Return in the password.
        account = wait_for('the account field', lambda: find(self.doc, lambda n: role(n) == 'entry' and name(n).startswith('手机号')))
        type_into(account, ACCOUNT)
        type_into(find(self.doc, lambda n: role(n) == 'password text'), PASSWORD)
        key(KEY_RETURN)
        # No dealer yet: the first dialog says so, and holds the focus once the page is free.
        first = '尚未配置客户凭证'

        def holds_focus(dialog):
            if not (self.dialog(dialog) and self.gone('正在抓取销售数据') and self.gone('正在加载本地数据')):
                return None
            moves = self.events.focus_moves(self.program.pid)
            # The dialog itself takes the focus as it opens, or one of its controls after it.
            last = moves[-1] if moves else None
            inside = last and (last['dialog'] == dialog or (last['role'] in ('dialog', 'alert') and last['name'] == dialog))
            return inside and has_state(last['source'], Atspi.StateType.FOCUSED)
        wait_for(f'{first} holding the focus', lambda: holds_focus(first))
        key(KEY_ESCAPE)
        wait_for(f'{first} to close by Escape', lambda: self.gone(first))
        wait_for('the focus on 客户数据\'s heading', lambda: (h := self.focused_heading()) and '客户数据' in name(h))
        # 数据分析 asks for the dealers too; its 去配置凭证 taken by keyboard opens 凭证管理
        # with the focus on its heading.
        self.press_named('link', '数据分析')
        wait_for(f'数据分析\'s {first} holding the focus', lambda: holds_focus(first))
        go = self.control('push button', '去配置凭证', self.dialog(first))
        wait_for('去配置凭证 to take the focus', lambda: go.get_component_iface().grab_focus() and has_state(go, Atspi.StateType.FOCUSED))
        key(KEY_RETURN)
        wait_for('the focus on 凭证管理\'s heading', lambda: (h := self.focused_heading()) and name(h) == '凭证管理')
        self.assertTrue(self.gone(first))

    def test_7_the_window_s_own_message_box_is_named_by_the_program(self):
        # A file where the data folder should be: the program says why it cannot start.
        root = tempfile.mkdtemp(prefix='quorin-sr-box-')
        try:
            with open(os.path.join(root, 'morvanta'), 'w') as f:
                f.write('in the way')
            env = dict(self.env, APPDATA=root, LOCALAPPDATA=root, QUORIN_LAN_PORT=str(free_port()))
            refused = subprocess.Popen([QUORIN], env=env, stderr=subprocess.DEVNULL)
            try:
                def box():
                    for a in children(Atspi.get_desktop(0)):
                        try:
                            if a.get_process_id() != refused.pid:
                                continue
                        except GLib.Error:
                            continue
                        for w in children(a):
                            if role(w) in ('alert', 'dialog') and find(w, lambda n: 'Quorin工作台无法启动' in name(n) + text_of(n)):
                                return w
                    return None
                self.assertEqual(name(wait_for('the message box', box)), 'Quorin工作台')
            finally:
                refused.send_signal(signal.SIGTERM)
                self.assertEqual(refused.wait(120), 1)
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == '__main__':
    unittest.main(verbosity=2)
