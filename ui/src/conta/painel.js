// The account side of the main page: the account button in the home screen's header, the account
// panel (a full-window layer after the home screen) and the set-up that follows the account state
// and keeps the home screen's copy of the address book.
//
// Contract of the panel's tabs (each module exports one class; the panel creates it at sign-in of
// an account and destroys it at sign-out or at the sign-in of another e-mail):
//   new DevicesTab(backend, {conectar(deviceId), aoMudarLista(lista)})      dispositivos.js
//   new AgendaTab(backend, {conectar(deviceId), aoMudarLista(lista)})       agenda.js
//   new HistoryTab(backend)  + definirDispositivos(lista)                   historico.js
//   new MyAccountTab(backend, conta, {sair(), sairDeTodas()}) + definirConta(conta)   minha.js
// Every tab has `el` (its root element) and `destruir()`; the first three also `carregar()`,
// which the panel calls once per sign-in, the first time the tab is shown (the devices tab the
// first time any tab is shown). `sair` and `sairDeTodas` resolve or reject as the backend did;
// the panel shows the sign-out toast, the tab the one for signing out everywhere. A refusal that
// comes after the page was signed out is the panel's to tell (the tab and its dialogs are gone).
//
// `configurarConta(raiz)` runs once (the application root calls it with itself) and returns the
// accessor {tela, botao, abrir(aba?), fechar(), agenda, adicionarNaAgenda(id, nome),
// oferecerSalvar(id, nome)}; `contaAtual()` gives the same accessor, or null before the set-up.
import { h, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { Toast } from '../kit/toast.js';
import { definirTitulo, tituloAtual } from '../kit/titulo.js';
import { nomeSeguro, t } from '../textos.js';
import { obterBackend } from '../backend/fabrica.js';
import { Avatar, textoErro } from './comum.js';
import { SignInForm } from './login.js';
import { DevicesTab } from './dispositivos.js';
import { AgendaTab, abrirDialogoContato, criarOfertaAgenda, ordenarParaExibicao } from './agenda.js';
import { HistoryTab } from './historico.js';
import { MyAccountTab } from './minha.js';

export const CHAVE_RECOLHIDOS = 'ox:agenda-recolhidos';

const ABAS = [
  { id: 'dispositivos', texto: 'conta.aba.dispositivos', icone: 'monitor', contador: true },
  { id: 'agenda', texto: 'conta.aba.agenda', icone: 'agenda', contador: true },
  { id: 'historico', texto: 'conta.aba.historico', icone: 'historico', contador: false },
  { id: 'minha', texto: 'conta.aba.minha', icone: 'usuario', contador: false },
];

export class AccountButton {
  constructor(aoAbrir) {
    this.el = h('button', { type: 'button', hidden: true, onclick: () => aoAbrir() });
    this.definirEstado({ logado: false });
  }

  definirEstado(conta) {
    const b = this.el;
    b.removeAttribute('aria-label');
    b.removeAttribute('title');
    if (!conta?.logado) {
      b.className = 'btn btn-secondary conta-botao-topo';
      substituir(b, icone('usuario'), t('conta.entrar'));
      return;
    }
    b.className = 'btn btn-ghost conta-botao-topo logado';
    const email = conta.email ?? '';
    const nome = nomeSeguro(conta.nome);
    b.setAttribute('aria-label', t('conta.abrir', { email }));
    b.title = email;
    substituir(b, Avatar(nome || email, conta.foto, 'topo'), h('span', { class: 'conta-botao-nome' }, nome || email));
  }
}

export class AccountPanel {
  // acoes: {voltar(), conectar(deviceId), aoMudarAgenda(lista)}
  constructor(backend, acoes) {
    this.backend = backend;
    this.acoes = acoes;
    this.conta = { logado: false };
    this.sessao = null;  // {email, atual, abas: {id: tab}, carregadas: Set, botoes: {id: button}}
    this.formulario = null;
    this.saindo = false;
    this.tituloAnterior = null;

    this.avatarEl = h('span', { class: 'conta-usuario-avatar' });
    this.nomeEl = h('p', { class: 'conta-usuario-nome' });
    this.emailEl = h('p', { class: 'conta-usuario-email' });
    this.usuario = h('div', { class: 'conta-usuario', hidden: true }, this.avatarEl,
      h('div', { class: 'conta-usuario-textos' }, this.nomeEl, this.emailEl));
    this.botaoVoltar = h('button', {
      type: 'button', class: 'btn btn-ghost conta-voltar', 'aria-label': t('conta.voltarRotulo'),
      onclick: () => this.acoes.voltar?.(),
    }, icone('setaVoltar'), t('conta.voltar'));
    this.listaAbas = h('div', {
      class: 'conta-abas', role: 'tablist', 'aria-label': t('conta.abas'), hidden: true,
      onkeydown: (e) => this.teclaAbas(e),
    });
    this.conteudo = h('div', { class: 'conta-conteudo', id: 'conta-conteudo' });
    this.el = h('section', { class: 'tela-conta', 'aria-labelledby': 'conta-titulo', hidden: true },
      h('header', { class: 'conta-topo' },
        this.botaoVoltar,
        h('span', { class: 'conta-divisor', 'aria-hidden': 'true' }),
        h('h1', { class: 'conta-titulo', id: 'conta-titulo' }, t('conta.titulo')),
        this.usuario),
      this.listaAbas,
      h('div', { class: 'conta-corpo' }, this.conteudo));
  }

  get aberto() {
    return !this.el.hidden;
  }

  abrir(aba) {
    if (!this.aberto) {
      this.tituloAnterior = tituloAtual();
      definirTitulo(t('conta.tituloJanela'));
    }
    this.el.hidden = false;
    if (this.sessao) this.mostrarAba(aba && this.sessao.abas[aba] ? aba : this.sessao.atual, true);
    else this.formulario?.focar();
  }

  fechar() {
    if (!this.aberto) return;
    this.el.hidden = true;
    if (this.tituloAnterior !== null) definirTitulo(this.tituloAnterior);
    this.tituloAnterior = null;
  }

  definirEstado(conta) {
    const anterior = this.conta;
    this.conta = conta?.logado ? conta : { logado: false, ...(conta?.motivo ? { motivo: conta.motivo } : {}) };
    if (this.conta.logado) this.entrou(this.conta);
    else this.saiu(anterior.logado);
  }

  entrou(conta) {
    const email = conta.email ?? '';
    const nome = nomeSeguro(conta.nome);
    substituir(this.avatarEl, Avatar(nome || email, conta.foto, 'md'));
    this.nomeEl.textContent = nome;
    this.nomeEl.title = nome;
    this.nomeEl.hidden = !nome;
    this.emailEl.textContent = email;
    this.emailEl.title = email;
    this.usuario.hidden = false;
    this.listaAbas.hidden = false;
    if (this.sessao && this.sessao.email === email) {
      this.sessao.abas.minha.definirConta(conta);
      return;
    }
    this.destruirAbas();
    this.formulario?.destruir();
    this.formulario = null;
    const abas = {};
    abas.dispositivos = new DevicesTab(this.backend, {
      conectar: (id) => this.acoes.conectar?.(id),
      aoMudarLista: (lista) => {
        this.definirContador('dispositivos', lista.length);
        this.sessao?.abas.historico.definirDispositivos?.(lista);
      },
    });
    abas.agenda = new AgendaTab(this.backend, {
      conectar: (id) => this.acoes.conectar?.(id),
      aoMudarLista: (lista) => {
        this.definirContador('agenda', lista.length);
        this.acoes.aoMudarAgenda?.(lista);
      },
    });
    abas.historico = new HistoryTab(this.backend);
    abas.minha = new MyAccountTab(this.backend, conta, {
      sair: () => this.sairCom(() => this.backend.sair(), true),
      sairDeTodas: () => this.sairCom(() => this.backend.sairDeTodas(), false),
    });
    const botoes = {};
    for (const a of ABAS) {
      botoes[a.id] = h('button', {
        type: 'button', role: 'tab', class: 'conta-aba', id: `conta-aba-${a.id}`,
        'aria-controls': 'conta-conteudo', 'aria-selected': 'false', tabindex: '-1',
        onclick: () => this.mostrarAba(a.id, true),
      }, icone(a.icone), h('span', {}, t(a.texto)),
      a.contador ? h('span', { class: 'conta-aba-contador', 'data-aba': a.id }) : null);
    }
    substituir(this.listaAbas, ABAS.map((a) => botoes[a.id]));
    this.sessao = { email, atual: 'dispositivos', abas, botoes, carregadas: new Set() };
    this.mostrarAba('dispositivos', this.aberto);
  }

  saiu(estavaLogado) {
    this.destruirAbas();
    this.usuario.hidden = true;
    this.listaAbas.hidden = true;
    substituir(this.listaAbas);
    if (!this.formulario) {
      this.formulario = new SignInForm(this.backend, (conta) => this.definirEstado(conta));
      this.conteudo.removeAttribute('role');
      this.conteudo.removeAttribute('aria-labelledby');
      substituir(this.conteudo, h('div', { class: 'conta-login-area' }, this.formulario.el));
    }
    if (estavaLogado && !this.saindo) {
      if (this.conta.motivo === 'sessao_encerrada') this.formulario.mostrarSessaoEncerrada();
      else this.formulario.mostrarErro({ codigo: 'unauthorized' });
    }
    if (this.aberto) this.formulario.focar();
  }

  destruirAbas() {
    if (!this.sessao) return;
    for (const aba of Object.values(this.sessao.abas)) aba.destruir?.();
    this.sessao = null;
  }

  // The program signs the page out before it answers, whatever the service said. A refusal that
  // finds the page signed out is therefore told here: for signing out, the service did not confirm
  // it (this computer is signed out all the same); for signing out everywhere, the service had
  // already ended the session. A refusal that finds the page signed in changed nothing: signing
  // out says so in a notice, signing out everywhere leaves it to its dialog.
  async sairCom(operacao, avisar) {
    this.saindo = true;
    try {
      await operacao();
      if (avisar) Toast('info', t('conta.minha.saiu'));
    } catch (e) {
      if (this.conta.logado) {
        if (!avisar) throw e;
        Toast('error', t('conta.minha.sairFalhou'), textoErro(e));
      } else if (avisar) {
        Toast('aviso', t('conta.minha.saiu'), t('conta.minha.saiuSemConfirmacao'));
      } else if (this.conta.motivo === 'sessao_encerrada') {
        this.formulario?.mostrarSessaoEncerrada();
      } else {
        this.formulario?.mostrarErro(e);
      }
    } finally {
      this.saindo = false;
    }
  }

  definirContador(id, n) {
    const el = this.sessao?.botoes[id]?.querySelector('.conta-aba-contador');
    if (el) el.textContent = String(n);
  }

  mostrarAba(id, focar = false) {
    const s = this.sessao;
    if (!s || !s.abas[id]) return;
    s.atual = id;
    for (const [chave, botao] of Object.entries(s.botoes)) {
      const sim = chave === id;
      botao.setAttribute('aria-selected', String(sim));
      botao.tabIndex = sim ? 0 : -1;
    }
    this.conteudo.setAttribute('role', 'tabpanel');
    this.conteudo.setAttribute('aria-labelledby', `conta-aba-${id}`);
    substituir(this.conteudo, s.abas[id].el);
    for (const alvo of ['dispositivos', id]) {
      if (s.carregadas.has(alvo) || alvo === 'minha') continue;
      s.carregadas.add(alvo);
      s.abas[alvo].carregar?.();
    }
    if (focar) s.botoes[id].focus();
  }

  teclaAbas(e) {
    const s = this.sessao;
    if (!s) return;
    const ids = ABAS.map((a) => a.id);
    const i = ids.indexOf(s.atual);
    const destino = {
      ArrowRight: ids[(i + 1) % ids.length],
      ArrowLeft: ids[(i - 1 + ids.length) % ids.length],
      Home: ids[0],
      End: ids[ids.length - 1],
    }[e.key];
    if (!destino) return;
    e.preventDefault();
    this.mostrarAba(destino, true);
  }
}

let acessor = null;

export function contaAtual() {
  return acessor;
}

function esquecerRecolhidos() {
  try {
    localStorage.removeItem(CHAVE_RECOLHIDOS);
  } catch {
    // a page without storage has nothing to forget
  }
}

// Wires the account side into the main page. `raiz` is the application root (optional: without
// it the home screen is found by its class and connecting raises `ox-conta-conectar`).
export function configurarConta(raiz) {
  if (acessor) return acessor;
  const inicio = raiz?.inicio ?? null;
  const elInicio = inicio?.el ?? document.querySelector('.app-inicio, .tela-inicio');
  let logado = false;
  let ofertaId = null;
  let backend = null;

  const conectar = (deviceId) => {
    if (raiz?.conectar) raiz.conectar(deviceId);
    else window.dispatchEvent(new CustomEvent('ox-conta-conectar', { detail: { deviceId } }));
  };

  const retirarOferta = () => {
    ofertaId = null;
    inicio?.definirOfertaAgenda?.(null);
  };

  const definirAgenda = (lista) => {
    acessor.agenda = lista ? ordenarParaExibicao(lista) : null;
    inicio?.definirAgenda?.(acessor.agenda);
    if (ofertaId !== null && (!acessor.agenda || acessor.agenda.some((c) => c.deviceId === ofertaId))) retirarOferta();
  };

  const botao = new AccountButton(() => acessor.abrir());
  const tela = new AccountPanel(null, {
    voltar: () => {
      acessor.fechar();
      botao.el.focus();
    },
    conectar,
    aoMudarAgenda: (lista) => {
      if (logado) definirAgenda(lista);
    },
  });

  const tomarEstado = (conta) => {
    const antes = logado;
    logado = !!conta?.logado;
    botao.definirEstado(conta);
    tela.definirEstado(conta);
    if (logado && !antes) {
      backend.agenda(false).then((lista) => {
        if (logado) definirAgenda(lista);
      }, () => {});
    } else if (!logado) {
      if (antes) esquecerRecolhidos();
      definirAgenda(null);
    }
  };

  acessor = {
    tela,
    botao: botao.el,
    agenda: null,
    // The home screen stays in the page under the panel; it takes no focus while covered.
    abrir: (aba) => {
      if (elInicio) elInicio.inert = true;
      tela.abrir(aba);
    },
    fechar: () => {
      tela.fechar();
      if (elInicio) elInicio.inert = false;
    },
    adicionarNaAgenda: (deviceId, nome) => {
      if (!backend || !logado) return;
      abrirDialogoContato(backend, {
        deviceId, nome, agenda: acessor.agenda ?? [],
        aoSalvar: (c) => {
          if (c?.deviceId === ofertaId) retirarOferta();
        },
      });
    },
    oferecerSalvar: async (deviceId, nome) => {
      if (!backend || !logado || !inicio?.definirOfertaAgenda) return;
      if (!acessor.agenda) {
        try {
          const lista = await backend.agenda(false);
          if (logado) definirAgenda(lista);
        } catch {
          return;
        }
      }
      if (!logado || !acessor.agenda || acessor.agenda.some((c) => c.deviceId === deviceId)) return;
      const oferta = criarOfertaAgenda({
        deviceId, nome,
        dispensar: () => {
          retirarOferta();
          inicio.focarId?.();
        },
        salvar: () => acessor.adicionarNaAgenda(deviceId, nome),
      });
      if (!oferta) return;
      ofertaId = deviceId;
      inicio.definirOfertaAgenda(oferta);
    },
  };

  const barra = elInicio?.querySelector('.cabecalho-acoes') ?? elInicio?.querySelector('.topo');
  barra?.prepend(botao.el);
  if (elInicio) elInicio.after(tela.el);
  else document.body.append(tela.el);

  obterBackend('conta').then((b) => {
    backend = b;
    tela.backend = b;
    b.on('agenda', (lista) => {
      if (logado) definirAgenda(lista);
    });
    // The button shows with the first state known, whether it came as the answer or as an
    // event: a first question that failed does not hide the account for the page's whole life.
    let eventoChegou = false;
    b.on('estado', (conta) => {
      eventoChegou = true;
      tomarEstado(conta);
      botao.el.hidden = false;
    });
    b.estado().then(
      (conta) => {
        // An event that came first is newer than this answer.
        if (!eventoChegou) tomarEstado(conta);
        botao.el.hidden = false;
      },
      () => {
        if (b.tipo !== 'mock' || eventoChegou) return;
        tomarEstado({ logado: false });
        botao.el.hidden = false;
      },
    );
  });
  return acessor;
}
