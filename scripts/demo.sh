#!/usr/bin/env bash
# Installs what is missing, builds, starts a throwaway OpenSSH sshd on 127.0.0.1 with fresh
# keys, runs the demo program against it and stops the server again.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DTZSSH_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target demo >/dev/null

work=$(mktemp -d /tmp/tzssh-demo-XXXXXX)
chmod 755 "$work"
sshd_pid=""
agent_pid=""
cleanup() {
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null || true; wait "$sshd_pid" 2>/dev/null || true; fi
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

ssh-keygen -q -t ed25519 -N '' -f "$work/host_ed25519"
ssh-keygen -q -t ed25519 -N '' -C demo -f "$work/id_ed25519"
cp "$work/id_ed25519.pub" "$work/authorized_keys"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_ed25519
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
StrictModes no
PermitRootLogin yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PrintMotd no
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
if [ "$(id -u)" = 0 ]; then mkdir -p /run/sshd; fi
/usr/sbin/sshd -D -f "$work/sshd_config" -E "$work/sshd.log" &
sshd_pid=$!
for _ in $(seq 100); do
  if /usr/bin/python3 -c "import socket,sys; s=socket.create_connection(('127.0.0.1',$port)); sys.exit(0 if s.recv(4)==b'SSH-' else 1)" 2>/dev/null; then break; fi
  sleep 0.05
done
echo "Throwaway sshd on 127.0.0.1:$port (pid $sshd_pid)"
# An agent of our own holding the demo key, for the agent login.
eval "$(ssh-agent -s -a "$work/agent.sock")" >/dev/null
agent_pid=$SSH_AGENT_PID
ssh-add -q "$work/id_ed25519" 2>/dev/null
./build/demo/examples/demo 127.0.0.1 "$port" "$(id -un)" "$work/id_ed25519" "$work"
