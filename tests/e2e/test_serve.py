#!/usr/bin/python3
# serve answered by real clients: the API's official Python client (installed
# by scripts/bootstrap.sh into the cache folder below), curl -N for the raw
# event stream, and raw sockets for what a well-behaved client never sends.
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import unittest

import model_fixtures as mf
from harness import BIN, Workdir, make_env, system_paths

sys.path.insert(0, os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                                "quorridge", "python"))
import openai  # noqa: E402

# The service is on this machine: no proxy may stand between.
for var in ("NO_PROXY", "no_proxy"):
    os.environ[var] = "127.0.0.1,localhost"

NAME = "quorridge-trained-toy-d16-l2-h2-20250101-000000.json"
ROOT = mf.decoder_stack(2, 2, 48)


def write_model(w):
    # The reserved ids are never drawn, so every generation runs to its length.
    mf.write_json(os.path.join(w.path, "models", NAME), mf.checkpoint(ROOT, 16, mf.ALPHABET, no_reserved=True))


class Server:
    """serve on a free port in w; the lines it printed up to "serving on"."""

    def __init__(self, w, *args):
        self.p = subprocess.Popen([BIN, "serve", "--port", "0", *args], cwd=w.path, env=make_env(),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.head = []
        for raw in self.p.stdout:
            line = raw.decode("utf-8")
            self.head.append(line)
            m = re.match(r"serving on http://[^ ]*:(\d+) ", line)
            if m:
                self.port = int(m.group(1))
                return
        raise AssertionError(f"serve ended early: {self.head} {self.p.stderr.read()!r}")

    def stop(self):
        """Ctrl-C; the exit status and the rest of standard output."""
        self.p.send_signal(signal.SIGINT)
        out, err = self.p.communicate(timeout=120)
        return self.p.returncode, out.decode("utf-8"), err.decode("utf-8")

    def client(self):
        return openai.OpenAI(base_url=f"http://127.0.0.1:{self.port}/v1", api_key="unused", max_retries=0)

    def request(self, method, path, body=None):
        """(status, parsed JSON body) of one request."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        data = body if isinstance(body, (bytes, type(None))) else body.encode("utf-8")
        c.request(method, path, body=data, headers={"Content-Type": "application/json"} if data else {})
        r = c.getresponse()
        payload = r.read()
        c.close()
        return r.status, json.loads(payload)


def sample_text(w, prompt, tokens, seed, extra=()):
    """What sample --seed continues prompt with."""
    r = w.run(["sample", "--prompt", prompt, "--tokens", str(tokens), "--seed", str(seed), *extra])
    assert r.status == 0, r
    lines = r.stdout.split("\n")
    # The output line repeats the input line as shown (a character the model
    # does not know is shown escaped), then the generated text.
    shown = next(l for l in lines if l.startswith("  输入 "))[len("  输入 "):]
    line = next(l for l in lines if l.startswith("  输出 "))
    return line[len("  输出 ") + len(shown):]


class Api(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = Workdir().__enter__()
        write_model(cls.w)
        cls.server = Server(cls.w)

    @classmethod
    def tearDownClass(cls):
        status, out, err = cls.server.stop()
        cls.w.__exit__(None, None, None)
        assert status == 0 and err == "", (status, out, err)

    def test_screen_names_the_model_and_listens_on_loopback_only(self):
        head = system_paths("".join(self.server.head))
        self.assertTrue(head.startswith(f"loaded models/{NAME}\n  genome: "), head)
        self.assertIn("字符级续写模型", head)
        self.assertIn(f"serving on http://127.0.0.1:{self.server.port} ", head)
        self.assertNotIn("注意", head)

    def test_seeded_completions_give_sample_text(self):
        client = self.server.client()
        # seed, temperature, top-k, top-p, repetition penalty
        for seed, temp, k, p, pen in [(1, 0.8, 20, 1.0, 1.0), (7, 1.5, 5, 0.9, 1.3), (42, 0.0, 20, 1.0, 1.0)]:
            with self.subTest(seed=seed):
                want = sample_text(self.w, "hello", 12, seed, ["--temp", str(temp), "--top-k", str(k),
                                                                "--top-p", str(p), "--repeat-penalty", str(pen)])
                args = dict(model=NAME, prompt="hello", max_tokens=12, seed=seed, temperature=temp, top_p=p,
                            extra_body={"top_k": k, "repetition_penalty": pen})
                got = client.completions.create(**args)
                self.assertEqual(got.choices[0].text, want)
                self.assertEqual(got.choices[0].finish_reason, "length")
                self.assertEqual((got.usage.prompt_tokens, got.usage.completion_tokens), (5, 12))
                chunks = [c.choices[0] for c in client.completions.create(stream=True, **args)]
                self.assertEqual([c.text for c in chunks[:-1]], list(want))
                self.assertEqual((chunks[-1].text, chunks[-1].finish_reason), ("", "length"))

    def test_chat_continues_the_messages_as_chat_builds_its_context(self):
        client = self.server.client()
        messages = [{"role": "system", "content": "ab "}, {"role": "user", "content": "  hello\n"},
                    {"role": "assistant", "content": " xy"}, {"role": "user", "content": [{"type": "text", "text": "c"}]}]
        want = sample_text(self.w, "abhello xyc", 60, 5)
        got = client.chat.completions.create(model="any", messages=messages, seed=5)
        self.assertEqual(got.choices[0].message.role, "assistant")
        self.assertEqual(got.choices[0].message.content, want)
        self.assertEqual(got.model, NAME)
        chunks = list(client.chat.completions.create(model="any", messages=messages, seed=5, stream=True))
        self.assertEqual(chunks[0].choices[0].delta.role, "assistant")
        pieces = [c.choices[0].delta.content for c in chunks[1:-1]]
        self.assertEqual(pieces, list(want))
        self.assertEqual(chunks[-1].choices[0].finish_reason, "length")

    def test_models_card_says_what_the_model_is(self):
        models = self.server.client().models.list().data
        self.assertEqual([m.id for m in models], [NAME])
        card = models[0].model_dump()
        self.assertEqual(card["kind"], "character-level continuation model")
        self.assertIn("does not follow instructions", card["note"])
        self.assertEqual((card["corpus"], card["val_loss"]), ("toy", 1.5))
        self.assertGreater(card["parameters"], 0)
        self.assertEqual(self.server.request("GET", "/health"), (200, {"status": "ok"}))

    def test_curl_sees_one_event_per_character_then_done(self):
        body = json.dumps({"prompt": "ab", "max_tokens": 9, "stream": True, "seed": 3})
        out = subprocess.run(["curl", "-sN", "-H", "Content-Type: application/json", "-d", body,
                              f"http://127.0.0.1:{self.server.port}/v1/completions"],
                             stdout=subprocess.PIPE, check=True, timeout=60).stdout.decode("utf-8")
        events = out.split("\n\n")
        self.assertEqual(events[-2:], ["data: [DONE]", ""])
        chunks = [json.loads(e[len("data: "):]) for e in events[:-2]]
        self.assertTrue(all(e.startswith("data: ") for e in events[:-2]))
        texts = [c["choices"][0]["text"] for c in chunks]
        self.assertEqual([len(t) for t in texts], [1] * 9 + [0])
        self.assertEqual("".join(texts), sample_text(self.w, "ab", 9, 3))
        self.assertEqual({c["object"] for c in chunks}, {"text_completion"})

    def test_stop_texts_end_the_text_before_them(self):
        client = self.server.client()
        full = client.completions.create(model=NAME, prompt="ab", max_tokens=30, temperature=0).choices[0].text
        stop = full[6:8]
        want = full[:full.find(stop)]
        got = client.completions.create(model=NAME, prompt="ab", max_tokens=30, temperature=0, stop=["zzzz", stop])
        self.assertEqual((got.choices[0].text, got.choices[0].finish_reason), (want, "stop"))
        streamed = client.completions.create(model=NAME, prompt="ab", max_tokens=30, temperature=0, stop=stop,
                                             stream=True)
        self.assertEqual("".join(c.choices[0].text for c in streamed), want)

    def test_bad_requests_get_the_api_error_shape(self):
        c, ch = "/v1/completions", "/v1/chat/completions"
        too_long = json.dumps({"prompt": "a" * 20000})
        cases = [
            ("POST", c, '{"prompt": "ab"', 400, None),
            ("POST", c, "[1, 2]", 400, None),
            ("POST", c, "", 400, None),
            ("POST", c, '{"prompt": 5}', 400, "prompt"),
            ("POST", c, '{"prompt": "a", "prompt": "b"}', 400, "prompt"),
            ("POST", c, '{"temperature": "hot"}', 400, "temperature"),
            ("POST", c, '{"temperature": -1}', 400, "temperature"),
            ("POST", c, '{"max_tokens": -1}', 400, "max_tokens"),
            ("POST", c, '{"max_tokens": 2.5}', 400, "max_tokens"),
            ("POST", c, '{"max_tokens": 1000000}', 400, "max_tokens"),
            ("POST", c, '{"top_p": 0}', 400, "top_p"),
            ("POST", c, '{"top_k": true}', 400, "top_k"),
            ("POST", c, '{"stream": "yes"}', 400, "stream"),
            ("POST", c, '{"n": 2}', 400, "n"),
            ("POST", c, '{"stop": [1]}', 400, "stop"),
            ("POST", c, too_long, 400, "prompt"),
            ("POST", ch, '{"prompt": "ab"}', 400, "messages"),
            ("POST", ch, '{"messages": "hi"}', 400, "messages"),
            ("POST", ch, '{"messages": [{"role": "robot", "content": "hi"}]}', 400, "messages"),
            ("POST", ch, '{"messages": [{"role": "user", "content": [{"type": "image_url"}]}]}', 400, "messages"),
            ("GET", c, None, 405, None),
            ("POST", "/models/../" + NAME, "{}", 404, None),
        ]
        for method, path, body, status, param in cases:
            with self.subTest(body=body[:60] if body else path):
                got_status, got = self.server.request(method, path, body)
                self.assertEqual(got_status, status)
                self.assertEqual(set(got["error"]), {"message", "type", "param", "code"})
                self.assertEqual(got["error"]["param"], param)
                self.assertTrue(got["error"]["message"])

    def test_a_huge_body_is_refused_unread(self):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=60)
        s.sendall(b"POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 104857600\r\n\r\n")
        try:
            for _ in range(100):
                s.sendall(b"a" * (1 << 20))
        except OSError:
            pass  # the service may answer and close before the whole body is sent
        reply = b""
        while b"\r\n\r\n" not in reply or not reply.rstrip().endswith(b"}"):
            part = s.recv(65536)
            if not part:
                break
            reply += part
        s.close()
        head, _, body = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 413"), head)
        self.assertIn("at most 1048576 bytes", json.loads(body)["error"]["message"])

    def test_concurrent_requests_keep_their_own_text(self):
        seeds = range(1, 9)
        alone = {s: self.server.request("POST", "/v1/completions", json.dumps({"prompt": "fa", "seed": s}))[1]
                 for s in seeds}
        together = {}

        def ask(s):
            together[s] = self.server.request("POST", "/v1/completions", json.dumps({"prompt": "fa", "seed": s}))[1]
        threads = [threading.Thread(target=ask, args=(s,)) for s in seeds]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for s in seeds:
            self.assertEqual(together[s]["choices"][0]["text"], alone[s]["choices"][0]["text"])

    def test_dropped_connections_and_a_stalled_reader_block_no_one(self):
        # A client that asks for a long stream and never reads it.
        stalled = socket.create_connection(("127.0.0.1", self.server.port))
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        body = json.dumps({"prompt": "ab", "max_tokens": 2048, "stream": True}).encode()
        stalled.sendall(b"POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        # 10,000 connections opened and dropped, a few hundred at a time.
        for _ in range(20):
            batch = []
            for _ in range(500):
                try:
                    batch.append(socket.create_connection(("127.0.0.1", self.server.port), timeout=10))
                except OSError:
                    pass  # a full backlog refuses some; that is the kernel's answer, not a fault
            for s in batch:
                s.close()
        self.assertEqual(self.server.request("GET", "/health"), (200, {"status": "ok"}))
        status, got = self.server.request("POST", "/v1/completions", '{"prompt": "ab", "max_tokens": 3}')
        self.assertEqual((status, len(got["choices"][0]["text"])), (200, 3))
        stalled.close()


class Page(unittest.TestCase):
    def test_page_streams_the_text_of_its_settings(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        with Workdir() as w:
            write_model(w)
            server = Server(w)
            try:
                want = server.client().completions.create(model=NAME, prompt="fa", max_tokens=15, temperature=0,
                                                          extra_body={"top_k": 3}).choices[0].text
                options = webdriver.ChromeOptions()
                for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                            f"--user-data-dir={w.path}/chromium"):
                    options.add_argument(arg)
                options.binary_location = "/usr/bin/chromium"
                driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
                try:
                    driver.get(f"http://127.0.0.1:{server.port}/")
                    driver.find_element(By.ID, "prompt").send_keys("fa")
                    for field, value in (("temperature", "0"), ("top_k", "3"), ("max_tokens", "15")):
                        box = driver.find_element(By.ID, field)
                        box.clear()
                        box.send_keys(value)
                    driver.find_element(By.ID, "go").click()
                    WebDriverWait(driver, 60).until(
                        lambda d: d.find_element(By.ID, "output").get_attribute("data-done") == "1")
                    self.assertEqual(driver.find_element(By.ID, "generated").text, want)
                    self.assertEqual(driver.find_element(By.ID, "status").text, "")
                finally:
                    driver.quit()
            finally:
                status, _, _ = server.stop()
        self.assertEqual(status, 0)


class Lifecycle(unittest.TestCase):
    def test_interrupt_ends_a_running_stream_and_the_service(self):
        with Workdir() as w:
            write_model(w)
            server = Server(w, "--host", "127.0.0.1")
            self.assertIn("注意 监听 127.0.0.1：能连到这个端口的任何人都可以使用这个模型\n", server.head)
            c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
            c.request("POST", "/v1/completions", body=json.dumps({"prompt": "ab", "max_tokens": 2048, "stream": True}))
            r = c.getresponse()
            self.assertTrue(r.readline().startswith(b"data: "))
            status, out, err = server.stop()
            c.close()
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("已停止（本次 1 个请求，生成 "), out)

    def test_refusals_before_listening(self):
        with Workdir() as w:
            none = w.run(["serve", "--port", "0"])
            chat = w.run(["chat"])
            write_model(w)
            port = w.run(["serve", "--port", "70000"])
        self.assertEqual((none.status, none.stderr), (1, chat.stderr))
        self.assertEqual((port.status, port.stderr), (1, "serve: --port 需要 0 到 65535 之间的整数，收到 '70000'\n"))


if __name__ == "__main__":
    unittest.main()
