#!/usr/bin/python3
# What Orca says in the program's own window, from what it gives the synthesizer: the real program in
# window mode under Xvfb with the fakes as server and portal, Orca 43 started on a private
# home, runtime folder and accessibility bus (`orca --replace` would end any other Orca of
# the user), in Chinese, with speech-dispatcher's generic module writing what it is given to
# a file. A blind user's week is walked by keyboard and through the bus, and each step
# asserts the words Orca spoke for it. Every wait is for a state (a line of speech,
# a state of the tree), never for a stretch of time.
#
# Run by ctest under xvfb-run and dbus-run-session; QUORIN_BIN and QUORIN_FAKES_BIN name
# the two programs.
import os
import shutil
import unicodedata
import subprocess
import sys
import tempfile
import unittest

# The window's screen reader walk lends its helpers; no compiled copy is left in the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screen_reader_test as sr  # noqa: E402
from screen_reader_test import (ACCOUNT, KEY_ESCAPE, KEY_RETURN, KEY_TAB, PASSWORD, Atspi,  # noqa: E402
                                find, free_port, get, has_state, key, name, post, press, role,
                                type_into, wait_for, walk)



def chinese_locale(into):
    """A zh_CN.UTF-8 locale of our own (LOCPATH), so Orca and the bus speak Chinese on a
    machine that generated none."""
    target = os.path.join(into, 'zh_CN.UTF-8')
    subprocess.run(['localedef', '-i', 'zh_CN', '-f', 'UTF-8', target], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.isdir(target)


class Speech:
    """What the synthesizer was given, read line by line as it grows: speech-dispatcher's
    generic module appends each message Orca sends it to a file. (Orca's own debug log is
    written through a buffer and lags behind by whole screens.)"""

    def __init__(self, path):
        self.path = path
        self.lines = []
        self.offset = 0

    def read(self):
        try:
            with open(self.path, 'rb') as f:
                f.seek(self.offset)
                chunk = f.read()
        except OSError:
            return self.lines
        # Only whole lines: the last one may still be being written.
        end = chunk.rfind(b'\n') + 1
        self.offset += end
        self.lines += [t for t in chunk[:end].decode('utf-8', errors='replace').splitlines() if t.strip()]
        return self.lines

    def mark(self):
        return len(self.read())

    def since(self, at):
        return self.read()[at:]

    def heard(self, what, at, *parts):
        """Waits until one utterance from the `at`th on holds every one of `parts`; answers it."""
        # The synthesizer is given full-width punctuation as its ASCII form ("：" as ":").
        want = [unicodedata.normalize('NFKC', p) for p in parts]

        def found():
            for line in self.since(at):
                if all(p in unicodedata.normalize('NFKC', line) for p in want):
                    return line
            return None
        try:
            return wait_for(what, found, 60)
        except AssertionError:
            raise AssertionError(f'Orca did not say {what} ({parts}); it said: {self.since(at)[-30:]}')


class OrcaWalk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix='quorin-orca-')
        cls.procs = []
        home = os.path.join(cls.root, 'home')
        runtime = os.path.join(cls.root, 'runtime')
        config = os.path.join(cls.root, 'config')
        locales = os.path.join(cls.root, 'locale')
        for d in (home, runtime, os.path.join(config, 'speech-dispatcher', 'modules'), locales):
            os.makedirs(d, mode=0o700, exist_ok=True)
        spoken = os.path.join(cls.root, 'spoken.txt')
        # speech-dispatcher's generic module, which runs a command per message: here one that
        # appends the text to a file, as a synthesizer that writes instead of playing.
        with open(os.path.join(config, 'speech-dispatcher', 'speechd.conf'), 'w') as f:
            # The module opens a sound device before its first message; libao falls back to its
            # null output where the machine has no sound server.
            f.write('AddModule "file" "sd_generic" "file.conf"\nDefaultModule file\nAudioOutputMethod "libao"\n')
        with open(os.path.join(config, 'speech-dispatcher', 'modules', 'file.conf'), 'w') as f:
            f.write("GenericExecuteSynth \"printf '%s\\\\n' \\'$DATA\\' >> " + spoken + '"\n')
            f.write('GenericLanguage "zh" "zh" "utf-8"\nAddVoice "zh" "MALE1" "zh"\n')
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=config,
                   XDG_DATA_HOME=os.path.join(home, '.local', 'share'), XDG_CACHE_HOME=os.path.join(home, '.cache'))
        if chinese_locale(locales):
            env.update(LOCPATH=locales, LANG='zh_CN.UTF-8', LANGUAGE='zh_CN')
        cls.orca_env = env
        cls.speech = Speech(spoken)
        # The fakes, three dealers (the third one's password out of date) and a remembered
        # sign-in, as the window's screen reader walk has them.
        sr.Window.root = cls.root
        fakes = subprocess.Popen([sr.FAKES, '--port', '0', '--trial'], stdout=subprocess.PIPE, text=True)
        cls.procs.append(fakes)
        line = fakes.stdout.readline()
        assert line.startswith('listening on '), line
        cls.fakes = line.split()[-1]
        post(cls.fakes + '/__fake/server/accounts', {'account': ACCOUNT, 'password': PASSWORD, 'nickname': '测试'})
        post(cls.fakes + '/__fake/server/config', {'issueTokens': False})
        cls.dealers = get(cls.fakes + '/__fake/portal/accounts')
        data_root = os.path.join(cls.root, 'data')
        os.makedirs(data_root)
        cls.env = dict(env, APPDATA=data_root, LOCALAPPDATA=data_root, QUORIN_SERVER_URL=cls.fakes,
                       QUORIN_PORTAL_URL=cls.fakes, QUORIN_SCHEDULER='off', AI_DEV_MOCK='1',
                       XDG_DOWNLOAD_DIR=os.path.join(cls.root, 'Downloads'))
        sr.Window.env = cls.env
        sr.Window.dealers = cls.dealers
        sr.Window.root = data_root
        sr.Window.seed()
        import json
        with open(os.path.join(data_root, 'morvanta', 'auth_session.json'), 'w') as f:
            json.dump({'refreshToken': '', 'token': ACCOUNT, 'user': {'account': ACCOUNT}}, f)
        Atspi.init()
        # Orca first, on this bus only; then the program, whose window it follows.
        cls.orca = subprocess.Popen(['orca', '--replace'],
                                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.procs.append(cls.orca)
        wait_for('Orca to start speaking', lambda: cls.speech.read(), 60)
        cls.program = subprocess.Popen([sr.QUORIN], env=dict(cls.env, QUORIN_LAN_PORT=str(free_port())),
                                       stderr=open(os.path.join(cls.root, 'stderr.txt'), 'w'))
        cls.procs.append(cls.program)
        cls.app = wait_for('the program on the accessibility bus', lambda: sr.app_of(cls.program.pid))

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            if p.poll() is None:
                p.kill()
                p.wait()
        # speech-dispatcher was started by Orca: it ends on its own once no client is left.
        if os.environ.get('QUORIN_ORCA_KEEP'):
            print('kept', cls.root, file=sys.stderr)
        else:
            shutil.rmtree(cls.root, ignore_errors=True)

    @property
    def doc(self):
        return find(self.app, lambda n: role(n) == 'document web') or self.app

    def dialog(self, title):
        for n in walk(self.doc):
            if role(n) in ('dialog', 'alert') and name(n) == title:
                return n
        return None

    def focused(self):
        return find(self.doc, lambda n: has_state(n, Atspi.StateType.FOCUSED))

    def follow(self, link):
        wait_for(f'link {link} pressed', lambda: (n := find(self.doc, lambda n: role(n) == 'link' and name(n) == link)) and press(n))

    def tab_to(self, control):
        """Tabs through the open dialog, as a user does, until `control` has the focus."""
        for _ in range(16):
            if has_state(control, Atspi.StateType.FOCUSED):
                return
            at = self.speech.mark()
            key(KEY_TAB)
            # Orca echoes the key, then says where the focus went.
            wait_for('Orca to say where Tab went', lambda: [t for t in self.speech.since(at) if t.strip() != '制表符'])
        self.assertTrue(has_state(control, Atspi.StateType.FOCUSED), f'Tab never reached {name(control)}')

    def type_heard(self, field, text):
        """Types into `field` once Tab took the focus there and Orca said so: keys that reach
        Orca before it knows the focus is in a field are its own commands ("t": the next table)."""
        at = self.speech.mark()
        self.tab_to(field)
        self.speech.heard(f'the field {name(field)}', at, name(field).split(' ')[0])
        type_into(field, text)

    def test_a_week_heard_in_orca(self):
        s = self.speech
        # ---- the first crawl as the program opens: a line per step (the dealer under way, the
        # month's report) with the count, then the warning whole before its button.
        at = 0
        s.heard('a crawl line with its count', at, '已完成', '个账号')
        s.heard('a crawl line with its month', at, '报表', '已完成')
        warn = s.heard('客户凭证异常 with its whole message', at, '客户凭证异常')
        line = s.heard('the warning\'s message', at, '以下 1 个客户凭证登录失败')
        self.assertIn(self.dealers[2]['name'], ' '.join(s.since(at)))
        after_warning = s.since(at)
        self.assertNotIn('知道了 按钮', ' '.join(after_warning[:after_warning.index(line)]), 'the button before the message')
        self.assertTrue(warn)
        key(KEY_ESCAPE)
        wait_for('客户凭证异常 closed', lambda: self.dialog('客户凭证异常') is None)
        # The focus goes back into the page, to a living control or the view's region.
        back_in = wait_for('the focus back in the page', lambda: (f := self.focused()) and has_state(f, Atspi.StateType.ENABLED) and f)
        self.assertTrue(name(back_in), f'the focus went back to a nameless {role(back_in)}')

        # ---- a dealer's 客户详情 and back to its row.
        dealer = self.dealers[0]['name']
        row = wait_for('the dealer row', lambda: find(self.doc, lambda n: role(n) == 'table row' and name(n) == dealer))
        wait_for('the row focused', lambda: row.get_component_iface().grab_focus() and has_state(row, Atspi.StateType.FOCUSED))
        at = s.mark()
        key(KEY_RETURN)
        s.heard('the dealer\'s page by its region', at, '界标', '客户详情', dealer)
        back = wait_for('返回客户列表', lambda: find(self.doc, lambda n: role(n) == 'push button' and name(n) == '返回客户列表'))
        at = s.mark()
        self.assertTrue(press(back))
        # The row says its dealer, then what Enter does on it.
        s.heard('the dealer\'s row again', at, '按 Enter 打开客户详情')
        self.assertIn(dealer + '.', s.since(at))

        # ---- an account added and tested: its progress and its counts.
        at = s.mark()
        self.follow('凭证管理')
        s.heard('凭证管理 by its region', at, '界标 凭证管理')
        wait_for('添加新客户 pressed', lambda: (b := find(self.doc, lambda n: role(n) == 'push button' and name(n) == '添加新客户')) and press(b))
        at = s.mark()
        form = wait_for('the customer form', lambda: find(self.doc, lambda n: role(n) in ('dialog', 'alert') and '客户' in name(n)))
        s.heard('the form\'s name as it opens', at, name(form))
        extra = self.dealers[3]
        fields = [n for n in walk(form) if role(n) in ('entry', 'password text')]
        self.type_heard(next(n for n in fields if role(n) == 'entry' and name(n).startswith('客户账号')), extra['account'])
        self.type_heard(next(n for n in fields if role(n) == 'password text'), extra['password'])
        self.type_heard(next(n for n in fields if role(n) == 'entry' and name(n).startswith('送达方描述')), 'dealer four')
        at = s.mark()
        wait_for('保存 pressed', lambda: (b := find(form, lambda n: role(n) == 'push button' and name(n) == '保存')) and press(b))
        s.heard('the account test overlay', at, '客户数据抓取')
        s.heard('the account test\'s result with its counts', at, '账号测试完成：成功 1 个，失败 0 个')
        key(KEY_ESCAPE)
        wait_for('客户数据抓取 closed', lambda: self.dialog('客户数据抓取') is None)

        # ---- 每日周报 exported, with its file.
        at = s.mark()
        self.follow('数据分析')
        s.heard('数据分析 by its region', at, '界标 数据分析')
        wait_for('每日周报下载 pressed', lambda: (b := find(self.doc, lambda n: role(n) == 'push button' and name(n) == '每日周报下载'
                                                          and has_state(n, Atspi.StateType.ENABLED))) and press(b))
        s.heard('每日周报 as it opens', at, '每日周报')
        preview = wait_for('每日周报', lambda: self.dialog('每日周报'))
        at = s.mark()
        wait_for('导出 Excel pressed', lambda: (b := find(preview, lambda n: role(n) == 'push button' and name(n) == '导出 Excel')) and press(b))
        chooser = wait_for('the save dialog', lambda: find(self.app, lambda n: role(n) == 'file chooser' and name(n) == '导出每日周报'))
        wait_for('保存 pressed', lambda: (b := find(chooser, lambda n: role(n) == 'push button' and name(n).replace('_', '') in ('保存', 'Save', '保存(S)')))
                 and press(b))
        said = s.heard('the export with its file', at, '每日周报已导出', '.xlsx')
        self.assertIn('每日周报_', said)
        # The focus was never left on a control that had gone disabled ("变灰").
        self.assertEqual([t for t in s.since(at) if '变灰' in t], [])
        focus = wait_for('the focus after exporting', self.focused)
        self.assertTrue(has_state(focus, Atspi.StateType.ENABLED), f'focus on a disabled {role(focus)} {name(focus)}')

        # ---- a pivot field.
        at = s.mark()
        self.follow('透视分析')
        s.heard('透视分析 by its region', at, '界标 透视分析')
        toggle = wait_for('a field toggle', lambda: find(self.doc, lambda n: role(n) == 'toggle button'))
        wait_for('the toggle focused', lambda: toggle.get_component_iface().grab_focus() and has_state(toggle, Atspi.StateType.FOCUSED))
        at = s.mark()
        key(0x20)  # space
        s.heard('the field pressed', at, name(toggle))

        # ---- an AI question and its answer.
        at = s.mark()
        self.follow('AI 分析')
        s.heard('AI 分析 by its region', at, '界标 AI 分析')
        box = wait_for('the question box', lambda: find(self.doc, lambda n: role(n) in ('entry', 'text') and name(n) == '输入问题'))
        type_into(box, 'where is the data kept?')
        at = s.mark()
        wait_for('发送 pressed', lambda: (b := find(self.doc, lambda n: role(n) == 'push button' and name(n) == '发送')) and press(b))

        def answer():
            for n in walk(self.doc):
                if role(n) == 'status bar' and name(n) and has_state(n, Atspi.StateType.FOCUSED):
                    return name(n)
            return None
        text = wait_for('the answer taking the focus', answer)
        s.heard('the answer', at, text[:20])

        # ---- 设置.
        at = s.mark()
        self.follow('设置')
        s.heard('设置 by its region', at, '界标 设置')


if __name__ == '__main__':
    unittest.main(verbosity=2)
