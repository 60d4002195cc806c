// The indicator page, shown on the controlled computer while a session runs: who is connected and
// for how long, the recording notice, the clipboard switch, the large-clipboard notice, the
// partner's file activity here, and the end button; after the partner ends the session, a short
// summary that closes its window by itself after two minutes.
import { conectar, emShell, invoke, janela, listen } from './core.js';
import { obterBackend } from './backend/fabrica.js';
import { FileActivityLine } from './arquivos/atividade.js';
import { definirTexto, h } from './kit/dom.js';
import { etiquetaCodigo } from './kit/formularios.js';
import { icone } from './kit/icones.js';
import { agruparId, formatarRelogio, nomeDoParceiro, t } from './textos.js';

export const AVISO_PRANCHETA_MS = 8000;
export const FECHAR_SOZINHA_MS = 120000;
const RELOGIO_MS = 1000;
const SESSAO_DEMO = '00000000-0000-4000-8000-000000000002';
const PARCEIRO_DEMO = 'Marina Duarte';

const horaMinuto = new Intl.DateTimeFormat('pt-BR', { hour: '2-digit', minute: '2-digit' });

export class IndicatorPage {
  constructor(raiz, backend, arquivosBackend, dentro, parametros) {
    this.backend = backend;
    this.dentro = dentro;
    this.parametros = parametros;
    this.sessao = null;
    this.relogio = null;
    this.fecharTimer = null;
    this.avisoTimer = null;
    this.gravando = false;

    this.selo = h('span', { class: 'tag indicador-selo' });
    this.seloGravando = h('span', { class: 'tag tag-red indicador-gravando', hidden: true },
      h('span', { class: 'ponto-pulsante' }), t('indicador.gravando'));
    this.tempo = h('span', { class: 'indicador-tempo', 'aria-label': t('indicador.tempo'), title: t('indicador.tempo') });
    this.linhaNome = h('p', { class: 'indicador-nome' });
    this.linhaId = h('p', { class: 'indicador-id' });
    this.codigo = h('span', { class: 'indicador-codigo' });
    this.linhaGravando = h('p', { class: 'indicador-gravando-linha', hidden: true }, t('indicador.gravando.linha'));
    this.chave = h('button', {
      type: 'button', role: 'switch', class: 'indicador-chave', 'aria-checked': 'true',
      title: t('indicador.prancheta.dica'), onclick: () => this.alternarPrancheta(),
    }, h('span', { class: 'indicador-chave-trilho', 'aria-hidden': 'true' }, h('span', { class: 'indicador-chave-botao' })),
    h('span', {}, t('indicador.prancheta')));
    this.avisoPrancheta = h('p', { class: 'indicador-aviso', hidden: true }, icone('atencao', { tamanho: 14 }), t('indicador.pranchetaGrande'));
    this.atividade = new FileActivityLine(arquivosBackend);
    this.corpo = h('div', { class: 'indicador-corpo' }, this.linhaGravando, this.chave, this.avisoPrancheta, this.atividade.el);
    this.bEncerrar = h('button', { type: 'button', class: 'btn btn-destructive btn-sm', onclick: () => this.encerrar() });
    this.bOk = h('button', { type: 'button', class: 'btn btn-primary btn-sm', hidden: true, onclick: () => this.fecharJanela() }, t('indicador.fim.ok'));
    this.anuncios = h('p', { class: 'visualmente-oculto', role: 'status', 'aria-live': 'polite' });
    this.botaoEncerrar(false);
    this.principal = h('main', { class: 'indicador', 'aria-label': t('app.titulo.indicador') },
      h('header', { class: 'indicador-cabecalho' }, this.selo, this.seloGravando, this.tempo),
      h('div', { class: 'indicador-quem' }, this.linhaNome, h('div', { class: 'indicador-id-linha' }, this.linhaId, this.codigo)),
      this.corpo,
      h('footer', { class: 'indicador-rodape' }, this.bEncerrar, this.bOk),
      this.anuncios);
    raiz.append(this.principal);
    this.definirSelo(false);
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') e.preventDefault();
    });
  }

  async iniciar() {
    this.backend.on('pranchetaGrande', () => this.mostrarAvisoPrancheta());
    if (this.dentro) {
      const daSessao = (p) => !this.sessao || p?.sessionId === this.sessao.sessionId;
      listen('ox:prancheta', (p) => { if (daSessao(p)) this.definirPrancheta(!!p?.permitida); });
      listen('ox:gravacao', (p) => { if (daSessao(p)) this.definirGravacao(!!p?.ativa); });
      invoke('ox_prancheta_estado').then((v) => this.definirPrancheta(!!v), () => {});
      invoke('ox_gravacao_estado').then((v) => this.definirGravacao(!!v), () => {});
    }
    this.backend.on('sessao', (e) => {
      if (e.tipo === 'iniciada' && e.papel === 'controlled') {
        const { tipo, ...s } = e;
        this.mostrar(s);
      } else if (e.tipo === 'encerrada' && this.sessao && e.sessionId === this.sessao.sessionId) {
        if (e.origem === 'remoto') this.resumo(e.motivo);
        else this.mostrar(null);
      }
    });
    let estado = null;
    try {
      estado = await this.backend.obterEstado();
    } catch {
      return;
    }
    const demo = this.backend.tipo === 'mock';
    if (estado?.sessao?.papel === 'controlled') this.mostrar(estado.sessao);
    else if (demo && this.parametros.get('vazio') !== '1') this.demonstracao();
    else this.mostrar(null);
  }

  demonstracao() {
    const p = this.parametros;
    this.mostrar({
      sessionId: SESSAO_DEMO, papel: 'controlled',
      parceiro: { id: 731406258, nome: p.get('nome') ?? PARCEIRO_DEMO },
      iniciadaEm: Date.now() - (p.get('longa') === '1' ? 37754000 : 754000), conexao: 'relay', codigoVerificacao: '4821',
    });
    const avisos = (p.get('aviso') ?? '').split(',');
    if (avisos.includes('prancheta')) this.mostrarAvisoPrancheta();
    if (avisos.includes('gravando')) this.definirGravacao(true);
    if (avisos.includes('arquivo')) window.oxArquivos?.atividade('relatorio-financeiro-2026.pdf');
    const fim = p.get('fim');
    if (fim === 'tecnico') this.resumo('user_ended');
    else if (fim === 'queda') this.resumo('peer_disconnected');
  }

  definirSelo(fim) {
    this.selo.classList.toggle('fim', fim);
    this.principal.classList.toggle('fim', fim);
    this.selo.replaceChildren(h('span', { class: 'indicador-selo-icone' }, icone(fim ? 'x' : 'olho', { tamanho: 12 })),
      t(fim ? 'indicador.fim.selo' : 'indicador.sessaoAtiva'));
  }

  botaoEncerrar(encerrando) {
    this.bEncerrar.replaceChildren(icone(encerrando ? 'carregando' : 'desligar', { girando: encerrando }),
      t(encerrando ? 'indicador.encerrando' : 'indicador.encerrar'));
  }

  titulo(texto) {
    document.title = texto;
    if (this.dentro) janela.definirTitulo(texto).catch(() => {});
  }

  anunciar(texto) {
    this.anuncios.textContent = texto;
  }

  nome() {
    return nomeDoParceiro(this.sessao?.parceiro);
  }

  mostrar(sessao) {
    this.sessao = sessao;
    clearInterval(this.relogio);
    this.relogio = null;
    clearTimeout(this.fecharTimer);
    this.fecharTimer = null;
    this.definirSelo(false);
    this.corpo.hidden = false;
    this.bEncerrar.hidden = false;
    this.bOk.hidden = true;
    this.botaoEncerrar(false);
    if (!sessao) {
      this.linhaNome.textContent = t('indicador.semSessao');
      this.linhaNome.title = '';
      this.linhaId.textContent = '';
      this.codigo.replaceChildren();
      this.tempo.textContent = '';
      this.tempo.hidden = true;
      this.definirGravacao(false);
      this.bEncerrar.disabled = true;
      this.titulo(t('indicador.titulo.semSessao'));
      return;
    }
    const nome = this.nome();
    this.tempo.hidden = false;
    this.linhaNome.textContent = t('indicador.conectado', { nome });
    this.linhaNome.title = this.linhaNome.textContent;
    this.linhaId.textContent = t('indicador.id', { id: agruparId(sessao.parceiro?.id) });
    // The same code the partner's toolbar shows: comparing them tells that nobody sits between.
    this.codigo.replaceChildren(etiquetaCodigo(sessao.codigoVerificacao) ?? '');
    this.bEncerrar.disabled = false;
    this.anunciar(t('indicador.anuncio', { nome }));
    const tic = () => definirTexto(this.tempo, formatarRelogio(Date.now() - sessao.iniciadaEm));
    tic();
    this.relogio = setInterval(tic, RELOGIO_MS);
    this.titulo(t('indicador.titulo', { nome }));
  }

  resumo(motivo) {
    const nome = this.nome();
    this.sessao = null;
    clearInterval(this.relogio);
    this.relogio = null;
    const hora = horaMinuto.format(new Date());
    const frase = t(motivo === 'user_ended' ? 'indicador.fim.tecnico' : 'indicador.fim.queda', { nome, hora });
    this.linhaNome.textContent = frase;
    this.linhaNome.title = frase;
    this.codigo.replaceChildren();
    this.definirSelo(true);
    this.tempo.hidden = true;
    this.definirGravacao(false);
    this.corpo.hidden = true;
    this.bEncerrar.hidden = true;
    this.bOk.hidden = false;
    this.bOk.focus();
    this.titulo(t('indicador.fim.titulo'));
    this.anunciar(t('indicador.fim.anuncio', { frase }));
    clearTimeout(this.fecharTimer);
    this.fecharTimer = setTimeout(() => this.fecharJanela(), FECHAR_SOZINHA_MS);
  }

  fecharJanela() {
    if (this.dentro) janela.fechar().catch(() => {});
  }

  definirPrancheta(permitida) {
    this.chave.setAttribute('aria-checked', String(permitida));
  }

  async alternarPrancheta() {
    if (!this.sessao) return;
    const nova = this.chave.getAttribute('aria-checked') !== 'true';
    if (!this.dentro) return this.definirPrancheta(nova);
    this.chave.disabled = true;
    try {
      await invoke('ox_prancheta_permitir', { sessionId: this.sessao.sessionId, permitir: nova });
      this.definirPrancheta(nova);
    } catch {
      // the switch stays where it was
    } finally {
      this.chave.disabled = false;
    }
  }

  definirGravacao(ativa) {
    if (ativa && !this.gravando) this.anunciar(t('indicador.gravando.anuncio'));
    this.gravando = ativa;
    this.seloGravando.hidden = !ativa;
    this.linhaGravando.hidden = !ativa;
  }

  mostrarAvisoPrancheta() {
    this.avisoPrancheta.hidden = false;
    clearTimeout(this.avisoTimer);
    this.avisoTimer = setTimeout(() => { this.avisoPrancheta.hidden = true; }, AVISO_PRANCHETA_MS);
  }

  async encerrar() {
    if (!this.sessao) return;
    this.bEncerrar.disabled = true;
    this.botaoEncerrar(true);
    try {
      await this.backend.encerrarSessao(this.sessao.sessionId);
    } catch {
      this.bEncerrar.disabled = false;
      this.botaoEncerrar(false);
    }
  }
}

async function iniciar() {
  const raiz = document.getElementById('indicador');
  if (!raiz) return;
  conectar();
  const parametros = new URLSearchParams(location.search);
  const backend = await obterBackend('sessao', parametros);
  const arquivosBackend = await obterBackend('arquivos', parametros);
  const dentro = backend.tipo !== 'mock' && (await emShell());
  const pagina = new IndicatorPage(raiz, backend, arquivosBackend, dentro, parametros);
  window.oxIndicador = pagina;
  await pagina.iniciar();
}

iniciar();
