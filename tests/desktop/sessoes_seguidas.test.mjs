// A host that runs for weeks, from one session to the next: B calls A again and again and each
// session ends another way — ended by B, ended by A, B's page gone, refused by A's person, B's
// wrong fixed password, B in by the fixed password. From the second session on, A's process holds
// as many descriptors, threads and UDP sockets as after it, no ICE agent's thread, and its memory
// stays within a bound. B's pages run in a browser that hides its local addresses behind mDNS
// names, as Chromium does by default: every session's controller sends "….local" candidates.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, readlinkSync, rmSync, rmdirSync } from 'node:fs';
import { join } from 'node:path';
import { SEM_OMNIBOX, abrirNavegador, ate, chromium } from '../interface/comum.mjs';
import {
  chamarEAceitar, comRegistros, encerrarProgramas, idDe, iniciarPrograma, iniciarServico,
} from '../interface/programas.mjs';

const ESPERA = 90000;
const ROOT = process.getuid?.() === 0;
const SEM_ROOT = !ROOT && 'só um programa que roda como root grava a senha fixa sem o pedido de administrador';
const SENHA_FIXA = 'basalto-geranios-73';
// How much A's resident memory may grow from the second session to the last, in KiB: the
// allocator's and the sanitizer's caches settle over the first sessions. A session whose
// WebRTC stack stayed behind left several MiB each.
const FOLGA_MEMORIA = 32 * 1024;
// Threads that may come and go between two readings (GLib's and the runtime's pools).
const FOLGA_THREADS = 2;

let navegador;
let navegadorB;
let servico;
let a;
let b;
let arquivoNaoAssistido;

before(async () => {
  navegador = await abrirNavegador();
  navegadorB = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
      `--disable-features=${SEM_OMNIBOX}`, ...(ROOT ? ['--no-sandbox'] : [])],
  });
  servico = await iniciarServico();
  const iniciar = (perfil, nav, ambiente) => iniciarPrograma({
    perfil: `${perfil}-${process.pid}`, porta: servico.porta, navegador: nav, prefixo: 'ondix-sessoes-seguidas', espera: ESPERA,
    ambiente,
  });
  // A sanitized build holds freed memory back (to catch its use) up to a quarter GiB: A's is kept
  // small, so that its resident memory follows what the program really holds (the run's other
  // options stay).
  [a, b] = await Promise.all([
    iniciar('seguidas-a', navegador, { ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=4'].filter(Boolean).join(':') }), iniciar('seguidas-b', navegadorB)]);
});

after(async () => {
  await encerrarProgramas([a, b], [navegador, navegadorB]);
  if (arquivoNaoAssistido) {
    rmSync(arquivoNaoAssistido, { force: true });
    for (const p of ['/etc/ondix-viewer/nao-assistido', '/etc/ondix-viewer']) try { rmdirSync(p); } catch { /* not empty */ }
  }
});

// What A's process holds now.
function recursos() {
  const pid = a.processo.pid;
  const descritores = readdirSync(`/proc/${pid}/fd`);
  const inodes = new Set();
  for (const d of descritores) {
    try {
      const m = readlinkSync(`/proc/${pid}/fd/${d}`).match(/^socket:\[(\d+)\]$/);
      if (m) inodes.add(m[1]);
    } catch {
      // closed meanwhile
    }
  }
  let udp = 0;
  for (const tabela of ['udp', 'udp6']) {
    for (const linha of readFileSync(`/proc/${pid}/net/${tabela}`, 'utf8').split('\n').slice(1)) {
      const campos = linha.trim().split(/\s+/);
      if (campos.length > 9 && inodes.has(campos[9])) udp++;
    }
  }
  let threads = 0;
  let threadsIce = 0;
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      const nome = readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim();
      threads++;
      // webrtcbin names its ICE agent's thread "<element>:ice" (cut at 15 characters).
      if (nome.startsWith('webrtcbin') && nome.includes(':i')) threadsIce++;
    } catch {
      // ended meanwhile
    }
  }
  const rss = Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]);
  return { descritores: descritores.length, threads, udp, threadsIce, rss };
}

const t0 = Date.now();
const texto = (r) => `t=${Math.round((Date.now() - t0) / 1000)}s descritores=${r.descritores} threads=${r.threads} udp=${r.udp} threads_ice=${r.threadsIce} rss=${Math.round(r.rss / 1024)}MiB`;

// Waits (bounded) until A holds no more than `limite` (memory aside): a session's threads end and
// its sockets close a moment after its end, on GStreamer's threads. The last reading otherwise.
async function assentado(limite) {
  let r;
  try {
    await ate(() => {
      r = recursos();
      return r.descritores <= limite.descritores && r.udp <= limite.udp && r.threadsIce <= limite.threadsIce
        && r.threads <= limite.threads;
    }, 30000, 'os recursos de A voltarem');
  } catch {
    // the caller compares
  }
  return r;
}

const fimDaSessaoEmA = () => a.pagina.locator('.inicio-avisos').waitFor({ state: 'hidden', timeout: ESPERA });

// B calls, A accepts; resolves once B shows A's picture.
async function sessaoAceita() {
  await chamarEAceitar(a, b);
  await b.pagina.locator('.tela-sessao').waitFor({ timeout: ESPERA });
  await b.pagina.waitForFunction(() => document.querySelector('.sessao-video')?.videoWidth > 0, null, { timeout: ESPERA });
}

const fins = {
  'B encerra': async () => {
    await sessaoAceita();
    await b.pagina.getByRole('button', { name: 'Encerrar' }).click();
    await b.pagina.locator('.tela-inicio:not([hidden])').waitFor();
    await fimDaSessaoEmA();
  },
  'A encerra': async () => {
    await sessaoAceita();
    await a.pagina.locator('.inicio-avisos .btn-destructive').click();
    await b.pagina.getByRole('dialog', { name: 'Sessão encerrada' }).waitFor();
    await b.pagina.keyboard.press('Escape');
    await b.pagina.locator('.tela-inicio:not([hidden])').waitFor();
    await fimDaSessaoEmA();
  },
  'a página de B se perde': async () => {
    await sessaoAceita();
    await b.pagina.reload();
    await b.pagina.getByText('Você encerrou a sessão.').waitFor();
    await fimDaSessaoEmA();
    await b.pagina.keyboard.press('Escape');
  },
  'A recusa': async () => {
    await b.pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
    await b.pagina.fill('#parceiro-id', await idDe(a));
    await b.pagina.keyboard.press('Enter');
    await a.pagina.getByRole('alertdialog').waitFor();
    await a.pagina.getByRole('button', { name: 'Recusar' }).click();
    await b.pagina.locator('.chamada-erro').waitFor();
    await b.pagina.keyboard.press('Escape');
    await b.pagina.locator('.modal-chamada').waitFor({ state: 'detached' });
  },
};

// Each way once, after two sessions that bring A to where it stays.
test('cada sessão devolve o que fez, como quer que termine', comRegistros(() => [a, b], async () => {
  await fins['B encerra']();
  await fins['B encerra']();
  const base = await assentado({ descritores: Infinity, udp: 0, threadsIce: 0, threads: Infinity });
  console.log(`A depois de 2 sessões: ${texto(base)}`);
  assert.equal(base.threadsIce, 0, texto(base));
  assert.equal(base.udp, 0, texto(base));
  const limite = { ...base, threads: base.threads + FOLGA_THREADS };
  for (const [nome, fim] of Object.entries(fins)) {
    await fim();
    const r = await assentado(limite);
    console.log(`A depois de "${nome}": ${texto(r)}`);
    assert.ok(r.descritores <= base.descritores && r.udp === 0 && r.threadsIce === 0 && r.threads <= limite.threads,
      `${nome}: ${texto(r)}; depois de 2 sessões: ${texto(base)}`);
    assert.ok(r.rss <= base.rss + FOLGA_MEMORIA, `${nome}: memória ${texto(r)}; depois de 2 sessões: ${texto(base)}`);
  }
}));

// Wrong fixed passwords build a session each up to the failed proof (no credentials needed); B
// gives up after each. A comes back every time to where it was after a session let in by the
// password.
test('as senhas fixas recusadas não deixam nada para trás', { skip: SEM_ROOT }, comRegistros(() => [a, b], async () => {
  const perfil = `seguidas-a-${process.pid}`;
  arquivoNaoAssistido = join('/etc/ondix-viewer', 'nao-assistido', `config-${perfil}.json`);
  const estado = await a.pagina.evaluate(async (args) => {
    const href = [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.href).find((h) => h.includes('/core-'));
    return (await import(href)).invoke('ox_nao_assistido_configurar', args);
  }, { ligar: true, senha: SENHA_FIXA, idsAutorizados: [] });
  assert.equal(estado.ligado, true, JSON.stringify(estado));
  assert.ok(existsSync(arquivoNaoAssistido));
  const comSenha = async (senha) => {
    await b.pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
    await b.pagina.fill('#parceiro-id', await idDe(a));
    await b.pagina.keyboard.press('Enter');
    await b.pagina.click('.chamada-tenho-senha');
    await b.pagina.fill('.chamada-form-senha input', senha);
    await b.pagina.keyboard.press('Enter');
  };
  const sessaoPelaSenha = async () => {
    await comSenha(SENHA_FIXA);
    await b.pagina.locator('.tela-sessao').waitFor({ timeout: ESPERA });
    await b.pagina.waitForFunction(() => document.querySelector('.sessao-video')?.videoWidth > 0, null, { timeout: ESPERA });
    await b.pagina.getByRole('button', { name: 'Encerrar' }).click();
    await b.pagina.locator('.tela-inicio:not([hidden])').waitFor();
    await fimDaSessaoEmA();
  };
  await sessaoPelaSenha();
  const base = await assentado({ descritores: Infinity, udp: 0, threadsIce: 0, threads: Infinity });
  console.log(`A depois de uma sessão pela senha fixa: ${texto(base)}`);
  const limite = { ...base, threads: base.threads + FOLGA_THREADS };
  const comparar = async (nome) => {
    const r = await assentado(limite);
    console.log(`A depois de ${nome}: ${texto(r)}`);
    assert.ok(r.descritores <= base.descritores && r.udp === 0 && r.threadsIce === 0 && r.threads <= limite.threads,
      `${nome}: ${texto(r)}; antes: ${texto(base)}`);
    assert.ok(r.rss <= base.rss + FOLGA_MEMORIA, `${nome}: memória ${texto(r)}; antes: ${texto(base)}`);
  };
  // Four: the fifth would lock the fixed password.
  for (const restam of [4, 3, 2, 1]) {
    await comSenha('senha errada demais');
    await b.pagina.waitForFunction((n) => document.querySelector('.chamada-form-senha .campo-ajuda')?.textContent.includes(String(n)),
      restam, { timeout: ESPERA });
    await b.pagina.keyboard.press('Escape');
    await b.pagina.locator('.modal-chamada').waitFor({ state: 'detached' });
    await comparar(`${5 - restam} senha(s) errada(s)`);
  }
  await sessaoPelaSenha();
  await comparar('outra sessão pela senha fixa');
}));
