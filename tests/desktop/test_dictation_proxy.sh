#!/usr/bin/env bash
# Cloud dictation end to end through ombrel-proxy: hold Right Alt, speak into the virtual
# microphone, let go, and the cleaned text lands in a real focused window. The speech and chat
# services behind the proxy are a loopback fake that records what reached it.
. "$(dirname "$0")/lib.sh"

bin="$(dirname "$OMBREL")"
here="$(cd "$(dirname "$0")" && pwd)"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
upstream_port="$(free_port)"
proxy_port="$(free_port)"
record="$OMBREL_SESSION/upstream.jsonl"
typed="$OMBREL_SESSION/typed.txt"
client_key="gsk_e2e_client_key_0123456789"

spawn upstream python3 "$here/tools/fake_upstream.py" "$upstream_port" "$record" \
    "hello from the proxy test" "Hello from the proxy test."
wait_for_output upstream "fake upstream on $upstream_port" 10

spawn proxy "$bin/ombrel-proxy" --port "$proxy_port" \
    --stt-url "http://127.0.0.1:$upstream_port" --llm-url "http://127.0.0.1:$upstream_port/"
wait_for_output proxy "listening on http://127.0.0.1:$proxy_port" 10

write_config "{\"onboarding_completed\": true, \"proxy_url\": \"http://127.0.0.1:$proxy_port/\",
  \"groq_api_key\": \"$client_key\", \"hotkey_secondary\": \"\"}"

# focus_target: gives the keyboard focus to the text window.
focus_target() {
    timeout 10 xdotool search --sync --name "Ombrel test target" windowactivate --sync >/dev/null ||
        fail "the text window did not appear"
}

spawn textwin "$bin/ombrel-test-textwin" "$typed"
focus_target

spawn ombrel "$OMBREL"
wait_for_output ombrel "  Listening... hold your hotkey and speak." 30
# The app's own windows must not take the focus from the target.
focus_target

key_down 108
wait_for_output ombrel "Recording..." 5
speak_into_mic "hello from the proxy test"
key_up 108

wait_for_text "$typed" "Hello from the proxy test. " 30
assert_eq "$(cat "$typed")" "Hello from the proxy test. " "pasted text"
wait_for_output ombrel "  >> Hello from the proxy test." 5
screenshot dictated

# What reached the services behind the proxy: the user's key, the models, the recording as
# OGG/Opus, the spoken language, and the transcript wrapped for the clean-up.
python3 - "$record" "$client_key" <<'PY' || fail "the upstream saw the wrong requests: $(cat "$record")"
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
key = sys.argv[2]
speech = [r for r in records if r["path"].endswith("/audio/transcriptions")]
chat = [r for r in records if r["path"].endswith("/chat/completions")]
assert len(speech) == 1 and len(chat) == 1, records
s, c = speech[0], chat[0]
assert s["authorization"] == "Bearer " + key and c["authorization"] == "Bearer " + key
f = s["fields"]
assert f["model"] == "whisper-large-v3-turbo" and f["language"] == "en", f
assert f["file"]["filename"] == "audio.ogg" and f["file"]["type"] == "audio/ogg", f
assert f["file"]["size"] > 1000, f
assert c["chat"]["model"] == "llama-3.3-70b-versatile"
messages = c["chat"]["messages"]
assert messages[0]["role"] == "system" and messages[0]["content"].strip(), messages
assert messages[1]["content"] == "<transcription>\nhello from the proxy test\n</transcription>", messages
PY

# Neither the key nor the dictation reaches the proxy's log.
assert_not_contains "$(out_file proxy)" "$client_key"
assert_not_contains "$(out_file proxy)" "proxy test"
assert_contains "$(out_file proxy)" "POST /v1/transcribe 200"
note "ok"
