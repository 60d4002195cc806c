// scripts/setup as root and as an ordinary user, on a machine that lacks packages or lacks none:
// the package tools it calls (dpkg-query, apt-get, sudo, npm) are stand-ins on a PATH of their
// own that write down each call, with who made it. An ordinary user is a second uid (nobody, with
// a home of its own) when the test runs as root; otherwise the test's own user, and the root
// cases are not run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const script = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'scripts', 'setup');
const comoRoot = process.getuid() === 0;
const OUTRO = 65534;
const real = (nome) => execFileSync('sh', ['-c', `command -v ${nome}`], { encoding: 'utf8' }).trim();

// A copy of the script in a tree of its own (with a ui/ that has no node_modules yet), and a
// folder of programs that holds only what the script needs besides the stand-ins: no sudo unless
// asked for, whatever the machine has.
function arvore(t, { faltam, sudo }) {
  const raiz = mkdtempSync(join(tmpdir(), 'ondix-preparo-'));
  t.after(() => { if (t.passed) rmSync(raiz, { recursive: true, force: true }); });
  const chamadas = join(raiz, 'chamadas');
  writeFileSync(chamadas, '');
  mkdirSync(join(raiz, 'arvore', 'scripts'), { recursive: true });
  copyFileSync(script, join(raiz, 'arvore', 'scripts', 'setup'));
  mkdirSync(join(raiz, 'arvore', 'ui'));
  writeFileSync(join(raiz, 'arvore', 'ui', 'package.json'), '{}\n');
  writeFileSync(join(raiz, 'arvore', 'ui', 'package-lock.json'), '{}\n');
  mkdirSync(join(raiz, 'casa'));
  const bin = join(raiz, 'bin');
  mkdirSync(bin);
  for (const nome of ['dirname', 'env', 'grep', 'id']) symlinkSync(real(nome), join(bin, nome));
  const anotar = (oque, mais = '') => `echo "${oque} uid=$(id -u) sudo=\${SUDO_UID:-} ${mais}$*" >> '${chamadas}'`;
  const programas = {
    // The package is the last argument; the missing ones are not installed.
    'dpkg-query': `for p; do :; done\ncase " ${faltam.join(' ')} " in *" $p "*) exit 1;; esac\nprintf 'install ok installed'`,
    // apt-get also notes whether it may ask questions.
    'apt-get': anotar('apt-get', 'frontend=${DEBIAN_FRONTEND:-} '),
    npm: anotar('npm'),
    // As the real one: a clean environment, and who asked; or, as one that may not ask for a
    // password (no terminal) or for a user outside sudoers, a refusal.
    ...(sudo === 'recusa'
      ? { sudo: `${anotar('sudo')}\necho 'sudo: a password is required' >&2\nexit 1` }
      : sudo ? { sudo: `${anotar('sudo')}\nexec env -i PATH="$PATH" SUDO_UID="$(id -u)" "$@"` } : {}),
  };
  for (const [nome, corpo] of Object.entries(programas)) {
    writeFileSync(join(bin, nome), `#!/bin/sh\n${corpo}\n`);
    chmodSync(join(bin, nome), 0o755);
  }
  if (comoRoot) execFileSync('chown', ['-R', `${OUTRO}:${OUTRO}`, raiz]);
  return { raiz, bin, chamadas };
}

function preparar(t, { root, faltam, sudo }) {
  const { raiz, bin, chamadas } = arvore(t, { faltam, sudo });
  const como = root || !comoRoot ? [] : [real('setpriv'), `--reuid=${OUTRO}`, `--regid=${OUTRO}`, '--clear-groups', '--'];
  const [programa, ...argumentos] = [...como, real('bash'), join(raiz, 'arvore', 'scripts', 'setup')];
  const r = spawnSync(programa, argumentos, {
    encoding: 'utf8',
    env: { PATH: bin, HOME: join(raiz, 'casa'), LANG: 'C.UTF-8' },
  });
  const uid = root ? 0 : comoRoot ? OUTRO : process.getuid();
  return {
    status: r.status,
    saida: r.stdout + r.stderr,
    erros: r.stderr,
    chamadas: readFileSync(chamadas, 'utf8').split('\n').filter(Boolean).map((l) => l.replaceAll(`=${uid} `, '=<uid> ')),
  };
}

const APT = 'install -y -qq --no-install-recommends';
const NPM = 'npm uid=<uid> sudo= ci --no-audit --no-fund --loglevel=error';

// Each case: how the script is run, its exit status, the calls it made in order, and what its
// error output says.
test('o preparo instala o que falta como root, pelo sudo sem root, e sem sudo diz o que instalar', (t) => {
  const casos = [
    ['root, faltam pacotes', { root: true, faltam: ['ccache', 'mold'], sudo: true }, 0, [
      'apt-get uid=<uid> sudo= frontend=noninteractive update -qq',
      `apt-get uid=<uid> sudo= frontend=noninteractive ${APT} ccache mold`,
      NPM,
    ]],
    ['sem root, com sudo', { root: false, faltam: ['ccache', 'mold'], sudo: true }, 0, [
      'sudo uid=<uid> sudo= env DEBIAN_FRONTEND=noninteractive apt-get update -qq',
      'apt-get uid=<uid> sudo=<uid> frontend=noninteractive update -qq',
      `sudo uid=<uid> sudo= env DEBIAN_FRONTEND=noninteractive apt-get ${APT} ccache mold`,
      `apt-get uid=<uid> sudo=<uid> frontend=noninteractive ${APT} ccache mold`,
      NPM,
    ]],
    ['sem root nem sudo', { root: false, faltam: ['ccache', 'mold'], sudo: false }, 1, [],
      /missing packages: ccache mold\n.*\n {2}apt-get update && apt-get install -y --no-install-recommends ccache mold\n/],
    ['sem root, o sudo recusa', { root: false, faltam: ['ccache', 'mold'], sudo: 'recusa' }, 1, [
      'sudo uid=<uid> sudo= env DEBIAN_FRONTEND=noninteractive apt-get update -qq',
    ], /missing packages: ccache mold\n.*\n {2}apt-get update && apt-get install -y --no-install-recommends ccache mold\n/],
    ['sem root, nada falta', { root: false, faltam: [], sudo: true }, 0, [NPM]],
    ['root, nada falta', { root: true, faltam: [], sudo: true }, 0, [NPM]],
  ];
  for (const [nome, caso, status, chamadas, erros = /^$/] of casos) {
    if (caso.root && !comoRoot) {
      t.diagnostic(`${nome}: não rodou (precisa de root)`);
      continue;
    }
    const r = preparar(t, caso);
    assert.equal(r.status, status, `${nome}: ${r.saida}`);
    assert.deepEqual(r.chamadas, chamadas, nome);
    assert.match(r.erros, erros, nome);
  }
});
