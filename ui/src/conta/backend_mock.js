// The demonstration account backend: a scripted account kept in the page, with the same
// operations, events, records and error bodies as AccountBackendIpc (backend.js), answering after
// realistic delays (a tenth of them with the `rapido` parameter). Inputs script the failures:
// words inside the e-mail address ("offline", "limite", "2fa"), passwords beginning with
// "errada", and fixed codes ("000000" wrong, "111111" expired, "222222" locked).
//
// Parameters read at creation: conta (logado | logado2fa), nome (sem), foto (1),
// dispositivos (vazio), este (livre), historico (vazio), vinculo (outra | prova),
// agenda (vazia | lenta | erro | cheia), fotosAgenda (sem).
//
// Events reach the handlers in a microtask, in subscription order, as the program's do. The window
// global `oxConta` lets a demonstration move things from outside: `sair()`,
// `online(deviceId, flag)` for a linked device and `contatoOnline(deviceId, flag)` for an entry.
import { LOCALE, nomeSeguro } from '../textos.js';
import { formaEmail, LIMITE_CONTATOS, LIMITE_GRUPOS } from './comum.js';

export const EMAIL_DEMO = 'ana.souza@exemplo.com.br';
export const NOME_DEMO = 'Ana Souza';
export const SEGREDO_DEMO = 'JBSWY3DPEHPK3PXPKVQW4ZLSMFXGK5LT';
const ESTE = { deviceId: 482915307, nome: 'ESCRITORIO-01', so: 'windows', versao: '0.5.0' };

const DIA = 86400;
const erro = (codigo, tentarEmSecs) => (tentarEmSecs ? { codigo, tentarEmSecs } : { codigo });
const copia = (v) => structuredClone(v);

// Pictures for the account and the contacts: a gradient of one of four theme pairs, six faint
// circles and a head-and-shoulders figure. WebP when the canvas can make it, else JPEG.
const PARES = [
  ['--ondix-teal', '--ondix-blue-deep'], ['--ondix-amber', '--ondix-red'],
  ['--ondix-blue-light', '--ondix-blue-digital'], ['--ondix-green', '--ondix-turquoise-mid'],
];

function cor(nome) {
  return getComputedStyle(document.documentElement).getPropertyValue(nome).trim() || '#033e66';
}

export function desenharRetrato(w, h, variante = 0) {
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const g = canvas.getContext('2d');
  const c = Math.min(w, h);
  const [de, ate] = PARES[variante % 4];
  const grad = g.createLinearGradient(0, 0, w, h);
  grad.addColorStop(0, cor(de));
  grad.addColorStop(1, cor(ate));
  g.fillStyle = grad;
  g.fillRect(0, 0, w, h);
  g.globalAlpha = 0.18;
  g.fillStyle = cor('--ondix-card');
  for (let n = 0; n < 6; n++) {
    g.beginPath();
    g.arc(w * (0.1 + 0.17 * n), h * (0.15 + 0.3 * (n % 3)), 0.12 * h, 0, 2 * Math.PI);
    g.fill();
  }
  g.globalAlpha = 1;
  g.fillStyle = cor('--ondix-navy');
  g.beginPath();
  g.ellipse(w / 2, 0.98 * h, 0.36 * c, 0.3 * c, 0, Math.PI, 2 * Math.PI);
  g.fill();
  g.fillStyle = cor('--ondix-select-bg');
  g.beginPath();
  g.arc(w / 2, 0.42 * h, 0.17 * c, 0, 2 * Math.PI);
  g.fill();
  g.fillStyle = cor('--ondix-navy');
  g.beginPath();
  g.arc(w / 2, 0.39 * h, 0.175 * c, 1.02 * Math.PI, 1.98 * Math.PI);
  g.fill();
  return canvas;
}

export function retratoDataUrl(variante, w = 256, h = 256) {
  const canvas = desenharRetrato(w, h, variante);
  const webp = canvas.toDataURL('image/webp', 0.85);
  return webp.startsWith('data:image/webp') ? webp : canvas.toDataURL('image/jpeg', 0.85);
}

// Ten recovery codes, the same every time: a linear congruential generator from a fixed seed.
const SIMBOLOS = '23456789ABCDEFGHJKMNPQRSTUVWXYZ';
export function codigosRecuperacao() {
  let x = 20240611;
  const proximo = () => {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    return (x >>> 8) % SIMBOLOS.length;
  };
  return Array.from({ length: 10 }, () => {
    let s = '';
    for (let i = 0; i < 10; i++) s += SIMBOLOS[proximo()];
    return `${s.slice(0, 5)}-${s.slice(5)}`;
  });
}

function dispositivosIniciais(agora, semEste) {
  const lista = [
    { ...ESTE, online: true, vistoEm: agora, vinculadoEm: agora - 40 * DIA, este: true },
    { deviceId: 615204873, nome: 'NOTEBOOK-ANA', so: 'windows', versao: '0.5.0', online: true, vistoEm: agora - 60, vinculadoEm: agora - 38 * DIA, este: false },
    { deviceId: 274650991, nome: 'SERVIDOR-ARQUIVOS', so: 'windows', versao: '0.4.2', online: true, vistoEm: agora - 20, vinculadoEm: agora - 90 * DIA, este: false },
    { deviceId: 903118442, nome: 'CAIXA-LOJA-CENTRO', so: 'windows', versao: '0.4.2', online: false, vistoEm: agora - 12000, vinculadoEm: agora - 21 * DIA, este: false },
    { deviceId: 558302716, nome: 'MACBOOK-ANA', so: 'macos', versao: '0.5.0', online: false, vistoEm: agora - 6 * DIA, vinculadoEm: agora - 12 * DIA, este: false },
  ];
  return semEste ? lista.slice(1) : lista;
}

const CLINICA = 'Clínica Bem-Estar';

function agendaInicial(agora, comFotos) {
  const foto = (v) => (comFotos && v !== null ? retratoDataUrl(v) : null);
  const linhas = [
    [731406258, 'Marcos Lima (financeiro)', true, 30, 1, 'Cliente1'],
    [389771045, 'Suporte TI 02', true, 25, 2, 'Cliente1'],
    [903118442, 'Caixa loja centro', false, 21, null, 'Cliente1'],
    [615204873, 'Notebook da Ana', true, 12, null, null],
    [274650991, 'Servidor de arquivos', true, 90, null, null],
    [518330276, 'Clínica Bem-Estar · recepção', false, 7, 3, CLINICA],
    [840662019, 'Prefeitura · Setor de compras', true, 3, null, CLINICA],
  ];
  return linhas.map(([deviceId, nome, online, idade, variante, grupo]) => {
    const e = { deviceId, nome, online, criadoEm: agora - idade * DIA, atualizadoEm: agora - idade * DIA };
    const f = foto(variante);
    if (f) e.foto = f;
    if (grupo) e.grupo = grupo;
    return e;
  });
}

const PARES_HISTORICO = [
  [615204873, 482915307], [482915307, 274650991], [731406258, 482915307], [482915307, 903118442],
  [615204873, 274650991], [389771045, 903118442], [482915307, 558302716],
];
const NOMES_HISTORICO = {
  482915307: 'ESCRITORIO-01', 615204873: 'NOTEBOOK-ANA', 274650991: 'SERVIDOR-ARQUIVOS',
  903118442: 'CAIXA-LOJA-CENTRO', 558302716: 'MACBOOK-ANA', 389771045: 'SUPORTE-TI-02',
  731406258: 'Marcos Lima',
};
const FINS = ['user_ended', 'user_ended', 'peer_disconnected', 'user_ended', 'rejected', 'auth_failed',
  'user_ended', 'connection_failed', 'timeout', 'user_ended', 'cancelled'];
const SEM_CONEXAO = new Set(['rejected', 'timeout', 'cancelled', 'auth_failed']);
const DURACOES = [754, 192, 2820, 4980, 25, 581, 125];

export function historicoInicial(agora) {
  const lista = [];
  let inicio = agora - 1500;
  for (let a = 0; a < 43; a++) {
    if (a > 0) inicio -= Math.round(3600 * (2 + ((7 * (a - 1)) % 11) * 1.7));
    const [deId, paraId] = PARES_HISTORICO[(3 * a + Math.floor(a / 4)) % 7];
    const fim = a === 0 ? null : FINS[a % 11];
    const nunca = fim !== null && SEM_CONEXAO.has(fim);
    lista.push({
      sessionId: `00000000-0000-4000-8000-${String(1000 + a).padStart(12, '0')}`,
      deId, deNome: NOMES_HISTORICO[deId], paraId, paraNome: NOMES_HISTORICO[paraId],
      inicio,
      conectadaEm: nunca ? null : inicio + 6,
      fimEm: fim === null ? null : nunca ? inicio + 30 : inicio + DURACOES[a % 7],
      motivoFim: fim,
    });
  }
  return lista;
}

const colacao = new Intl.Collator(LOCALE, { sensitivity: 'base' });
export function ordenarAgenda(lista) {
  return [...lista].sort((a, b) => colacao.compare(a.nome, b.nome) || a.deviceId - b.deviceId);
}

// Names as the service keeps them: invisible characters dropped, blanks trimmed; control
// characters refused.
function limparNome(texto, max) {
  const bruto = String(texto ?? '');
  if (/\p{Cc}/u.test(bruto.trim())) throw erro('invalid_request');
  const nome = nomeSeguro(bruto);
  if ([...nome].length > max) throw erro('invalid_request');
  return nome;
}

function checarNome(texto) {
  const nome = limparNome(texto, 80);
  if (!nome) throw erro('invalid_request');
  if (/offline/i.test(nome)) throw erro('sem_conexao');
  return nome;
}

export class AccountBackendMock {
  constructor(parametros = new URLSearchParams(location.search)) {
    const p = (k) => parametros.get(k) ?? '';
    this.tipo = 'mock';
    this.escala = p('rapido') ? 0.1 : 1;
    this.agora = Math.floor(Date.now() / 1000);
    this.fotoConta = p('foto') === '1' ? retratoDataUrl(0) : null;
    this.nomeConta = p('nome') === 'sem' ? null : NOME_DEMO;
    this.conta = { logado: false };
    if (p('conta') === 'logado' || p('conta') === 'logado2fa') this.entrarComo(EMAIL_DEMO, p('conta') === 'logado2fa');
    this.dispositivosLista = p('dispositivos') === 'vazio' ? [] : dispositivosIniciais(this.agora, p('este') === 'livre');
    this.contatos = p('agenda') === 'vazia' ? [] : agendaInicial(this.agora, p('fotosAgenda') !== 'sem');
    this.historicoLista = p('historico') === 'vazio' ? [] : historicoInicial(this.agora);
    this.pendente = null;
    this.inscricaoPendente = false;
    this.modoVinculo = p('vinculo');
    this.modoAgenda = p('agenda');
    this.ouvintes = new Map();
    this.timers = { dispositivos: null, agenda: null };
    window.oxConta = {
      // The backend itself, for tests that script an answer the demonstration data never gives.
      mock: this,
      sair: () => this.sairAgora(),
      online: (id, sim) => {
        const d = this.dispositivosLista.find((x) => x.deviceId === Number(id));
        if (!d) return;
        d.online = !!sim;
        d.vistoEm = Math.floor(Date.now() / 1000);
        this.emitir('dispositivos', this.dispositivosLista);
      },
      contatoOnline: (id, sim) => {
        const c = this.contatos.find((x) => x.deviceId === Number(id));
        if (!c) return;
        c.online = !!sim;
        this.emitir('agenda', ordenarAgenda(this.contatos));
      },
    };
  }

  on(nome, f) {
    if (!this.ouvintes.has(nome)) this.ouvintes.set(nome, new Set());
    const registro = { f };
    this.ouvintes.get(nome).add(registro);
    const periodo = { dispositivos: 30000, agenda: 60000 }[nome];
    if (periodo && !this.timers[nome]) {
      this.timers[nome] = setInterval(() => {
        if (!this.conta.logado) return;
        this.emitir(nome, nome === 'agenda' ? ordenarAgenda(this.contatos) : this.dispositivosLista);
      }, periodo);
    }
    return () => this.ouvintes.get(nome)?.delete(registro);
  }

  emitir(nome, payload) {
    const dados = copia(payload);
    const alvos = [...(this.ouvintes.get(nome) ?? [])];
    queueMicrotask(() => {
      for (const r of alvos) {
        if (!this.ouvintes.get(nome)?.has(r)) continue;
        try {
          r.f(copia(dados));
        } catch (e) {
          console.error(e);
        }
      }
    });
  }

  esperar(ms) {
    return new Promise((r) => setTimeout(r, ms * this.escala));
  }

  entrarComo(email, doisFatores) {
    this.conta = { logado: true, email, doisFatores };
    if (this.nomeConta) this.conta.nome = this.nomeConta;
    if (this.fotoConta) this.conta.foto = this.fotoConta;
  }

  sairAgora() {
    this.conta = { logado: false };
    this.pendente = null;
    this.inscricaoPendente = false;
    this.emitir('estado', this.conta);
  }

  exigirConta() {
    if (!this.conta.logado) throw erro('unauthorized');
  }

  async estado() {
    return copia(this.conta);
  }

  async entrar(emailDigitado, senha) {
    await this.esperar(700);
    const email = String(emailDigitado ?? '').trim().toLowerCase();
    if (email.includes('offline')) throw erro('sem_conexao');
    if (email.includes('limite')) throw erro('rate_limited', 42);
    if (!formaEmail(email) || [...String(senha ?? '')].length < 6) throw erro('invalid_request');
    if (String(senha).startsWith('errada')) throw erro('invalid_credentials');
    if (email.includes('2fa')) {
      this.pendente = { email, expiraEm: Date.now() + 300000 };
      return { etapa: 'dois_fatores', expiraEm: this.pendente.expiraEm };
    }
    this.entrarComo(email, false);
    this.emitir('estado', this.conta);
    return { etapa: 'ok', conta: copia(this.conta) };
  }

  async cadastrar(email, senha) {
    await this.esperar(500);
    return this.entrar(email, senha);
  }

  async confirmarCodigo(codigoDigitado) {
    await this.esperar(600);
    if (!this.pendente || Date.now() > this.pendente.expiraEm) throw erro('challenge_expired');
    const codigo = String(codigoDigitado ?? '').replace(/\s/g, '');
    if (codigo === '111111') {
      this.pendente = null;
      throw erro('challenge_expired');
    }
    if (codigo === '222222') throw erro('dois_fatores_bloqueado', 900);
    if (codigo === '000000' || !/^(\d{6}|[A-Za-z0-9]{5}-?[A-Za-z0-9]{5})$/.test(codigo)) throw erro('invalid_code');
    this.entrarComo(this.pendente.email, true);
    this.pendente = null;
    this.emitir('estado', this.conta);
    return copia(this.conta);
  }

  async sair() {
    await this.esperar(300);
    this.sairAgora();
  }

  async iniciarDoisFatores(senha) {
    await this.esperar(500);
    this.exigirConta();
    if (!senha || String(senha).startsWith('errada')) throw erro('senha_incorreta');
    if (this.conta.doisFatores) throw erro('two_factor_already_enabled');
    this.inscricaoPendente = true;
    const rotulo = encodeURIComponent(`Ondix Viewer:${this.conta.email}`);
    return {
      segredo: SEGREDO_DEMO,
      otpauthUri: `otpauth://totp/${rotulo}?secret=${SEGREDO_DEMO}&issuer=Ondix%20Viewer&algorithm=SHA1&digits=6&period=30`,
    };
  }

  async confirmarDoisFatores(codigo) {
    await this.esperar(600);
    this.exigirConta();
    if (!this.inscricaoPendente) throw erro('two_factor_not_pending');
    if (codigo === '000000' || !/^\d{6}$/.test(String(codigo ?? ''))) throw erro('invalid_code');
    this.inscricaoPendente = false;
    this.conta.doisFatores = true;
    this.emitir('estado', this.conta);
    return { codigos: codigosRecuperacao() };
  }

  async trocarSenha(atual, nova) {
    await this.esperar(700);
    this.exigirConta();
    if (String(atual ?? '').startsWith('errada')) throw erro('senha_incorreta');
    if ([...String(nova ?? '')].length < 6) throw erro('invalid_request');
  }

  async sairDeTodas() {
    await this.esperar(600);
    this.exigirConta();
    this.sairAgora();
  }

  async dispositivos() {
    await this.esperar(500);
    this.exigirConta();
    return copia(this.dispositivosLista);
  }

  async vincularEste() {
    await this.esperar(900);
    this.exigirConta();
    if (this.modoVinculo === 'outra') throw erro('linked_elsewhere');
    if (this.modoVinculo === 'prova') throw erro('invalid_proof');
    if (!this.dispositivosLista.some((d) => d.este)) {
      const agora = Math.floor(Date.now() / 1000);
      this.dispositivosLista.unshift({ ...ESTE, online: true, vistoEm: agora, vinculadoEm: agora, este: true });
    }
    this.emitir('dispositivos', this.dispositivosLista);
  }

  async desvincular(deviceId) {
    await this.esperar(500);
    this.exigirConta();
    const i = this.dispositivosLista.findIndex((d) => d.deviceId === Number(deviceId));
    if (i < 0) throw erro('not_found');
    this.dispositivosLista.splice(i, 1);
    this.emitir('dispositivos', this.dispositivosLista);
  }

  async historico(limite, offset) {
    await this.esperar(500);
    this.exigirConta();
    const n = Math.min(100, Math.max(1, Math.floor(Number(limite) || 0)));
    const de = Math.max(0, Math.floor(Number(offset) || 0));
    const total = this.historicoLista.length;
    return {
      sessoes: copia(this.historicoLista.slice(de, de + n)),
      proximoOffset: de + n < total ? de + n : null,
    };
  }

  async agenda() {
    await this.esperar(this.modoAgenda === 'lenta' ? 60000 : 450);
    this.exigirConta();
    if (this.modoAgenda === 'erro') throw erro('sem_conexao');
    return copia(ordenarAgenda(this.contatos));
  }

  // A group name as the book will keep it: null for none, the spelling of an existing group
  // that matches ignoring case; "group_limit" for a new group past the limit.
  grupoAceito(texto, { ignorar, semLimite = false } = {}) {
    if (texto === null || texto === undefined) return null;
    const nome = limparNome(texto, 60);
    if (!nome) return null;
    const chave = nome.toLowerCase();
    const existente = this.contatos.find((c) => c.grupo && c !== ignorar && c.grupo.toLowerCase() === chave);
    if (existente) return existente.grupo;
    const grupos = new Set(this.contatos.filter((c) => c.grupo).map((c) => c.grupo.toLowerCase()));
    if (!semLimite && !grupos.has(chave) && grupos.size >= LIMITE_GRUPOS) throw erro('group_limit');
    return nome;
  }

  async adicionarContato(deviceId, nomeDigitado, grupoDigitado) {
    await this.esperar(500);
    this.exigirConta();
    const nome = checarNome(nomeDigitado);
    const digitado = grupoDigitado === null || grupoDigitado === undefined ? null : limparNome(grupoDigitado, 60) || null;
    const id = Number(deviceId);
    if (this.contatos.some((c) => c.deviceId === id)) throw erro('contact_exists');
    if (this.modoAgenda === 'cheia' || this.contatos.length >= LIMITE_CONTATOS) throw erro('contact_limit');
    const grupo = this.grupoAceito(digitado);
    const agora = Math.floor(Date.now() / 1000);
    const novo = { deviceId: id, nome, online: id % 2 === 0, criadoEm: agora, atualizadoEm: agora };
    if (grupo) novo.grupo = grupo;
    this.contatos.push(novo);
    this.emitir('agenda', ordenarAgenda(this.contatos));
    return copia(novo);
  }

  async renomearContato(deviceId, nomeDigitado, mudanca) {
    await this.esperar(500);
    this.exigirConta();
    const nome = checarNome(nomeDigitado);
    const contato = this.contatos.find((c) => c.deviceId === Number(deviceId));
    let grupo;
    if (mudanca) grupo = mudanca.grupo === null ? null : limparNome(mudanca.grupo, 60) || null;
    if (!contato) throw erro('not_found');
    if (mudanca) {
      grupo = this.grupoAceito(grupo, { ignorar: contato });
      if (grupo) contato.grupo = grupo;
      else delete contato.grupo;
    }
    contato.nome = nome;
    contato.atualizadoEm = Math.floor(Date.now() / 1000);
    this.emitir('agenda', ordenarAgenda(this.contatos));
    return copia(contato);
  }

  async renomearGrupo(nomeAntigo, novoDigitado) {
    await this.esperar(500);
    this.exigirConta();
    const chave = String(nomeAntigo ?? '').trim().toLowerCase();
    const novo = limparNome(novoDigitado, 60);
    if (!novo) throw erro('invalid_request');
    const membros = this.contatos.filter((c) => c.grupo && c.grupo.toLowerCase() === chave);
    if (membros.length === 0) {
      this.emitir('agenda', ordenarAgenda(this.contatos));
      throw erro('not_found');
    }
    // The same name in another case keeps the new spelling; another group's name takes that
    // group's spelling.
    const destino = novo.toLowerCase() === chave ? novo : this.grupoAceito(novo, { semLimite: true });
    for (const c of membros) c.grupo = destino;
    this.emitir('agenda', ordenarAgenda(this.contatos));
    return copia(ordenarAgenda(this.contatos));
  }

  async desfazerGrupo(nome) {
    await this.esperar(400);
    this.exigirConta();
    const chave = String(nome ?? '').trim().toLowerCase();
    const membros = this.contatos.filter((c) => c.grupo && c.grupo.trim().toLowerCase() === chave);
    if (membros.length === 0) {
      this.emitir('agenda', ordenarAgenda(this.contatos));
      throw erro('not_found');
    }
    for (const c of membros) delete c.grupo;
    this.emitir('agenda', ordenarAgenda(this.contatos));
    return copia(ordenarAgenda(this.contatos));
  }

  async excluirContato(deviceId) {
    await this.esperar(400);
    this.exigirConta();
    this.contatos = this.contatos.filter((c) => c.deviceId !== Number(deviceId));
    this.emitir('agenda', ordenarAgenda(this.contatos));
  }

  async definirNome(nomeDigitado) {
    await this.esperar(500);
    this.exigirConta();
    const nome = limparNome(nomeDigitado, 60);
    if (!nome) throw erro('invalid_request');
    if (/offline/i.test(nome)) throw erro('sem_conexao');
    this.nomeConta = nome;
    this.conta.nome = nome;
    this.emitir('estado', this.conta);
    return copia(this.conta);
  }

  async enviarFoto(dados) {
    await this.esperar(800);
    this.exigirConta();
    const texto = String(dados ?? '').trim();
    let tipo = null;
    if (texto.startsWith('/9j/')) tipo = 'jpeg';
    else if (texto.startsWith('iVBORw0KGgo')) tipo = 'png';
    else if (texto.startsWith('UklGR')) {
      try {
        if (atob(texto.slice(0, 16)).slice(8, 12) === 'WEBP') tipo = 'webp';
      } catch {
        tipo = null;
      }
    }
    if (!tipo) throw erro('invalid_photo');
    if (Math.floor((texto.length * 3) / 4) > 65536) throw erro('photo_too_large');
    this.fotoConta = `data:image/${tipo};base64,${texto}`;
    this.conta.foto = this.fotoConta;
    this.emitir('estado', this.conta);
    return copia(this.conta);
  }

  async removerFoto() {
    await this.esperar(500);
    this.exigirConta();
    this.fotoConta = null;
    delete this.conta.foto;
    this.emitir('estado', this.conta);
    return copia(this.conta);
  }
}
