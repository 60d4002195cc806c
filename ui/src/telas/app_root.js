// The main page's root: owns the home and settings screens, the call and request dialogs and the
// session screen, mirrors the backend's events and decides which of them shows. It holds no
// session logic: the program's session core moves the screens.
//
// Screens that arrive later plug in through `extensoes`: `SessionScreen` (the session screen
// class), `abrirSobre`, `abrirRegistroArquivos`, `criarRegistroArquivos` (the file log view of
// the settings screen), `arquivos` (the page's files backend, for the received-program warning).
import { emShell, janela } from '../core.js';
import { Toast } from '../kit/toast.js';
import { definirTitulo } from '../kit/titulo.js';
import { algumModalAberto } from '../kit/modal.js';
import { agruparId, formatarDuracao, nomeSeguro, t } from '../textos.js';
import { ViewerConnection } from '../viewer/conexao.js';
import { lerPerfilQualidade } from '../viewer/qualidade.js';
import { CallDialog } from './chamada.js';
import { HomeScreen } from './inicio.js';
import { RequestDialog } from './pedido.js';
import { SessionScreen } from './sessao.js';
import { SettingsScreen } from './configuracoes.js';
import { configurarConta, contaAtual } from '../conta/painel.js';
import { UpdateDialog, UpdateFailedNotice, UpdateNotice } from './atualizacao.js';

const FIM = new Set(['user_ended', 'cancelled', 'auth_failed', 'peer_disconnected', 'connection_failed', 'timeout', 'unknown']);
function lerPerfil() {
  try {
    return lerPerfilQualidade(localStorage.getItem('ox:qualidade'));
  } catch {
    return lerPerfilQualidade(null);
  }
}

function erroDeConectar(e) {
  return e?.codigo === 'servidor_offline' ? { tipo: 'servidor_offline' } : { tipo: 'sessao', codigo: 'unknown' };
}

const ignorar = () => {};

export class AppRoot {
  constructor(raiz, backend, extensoes = {}) {
    this.raiz = raiz;
    this.backend = backend;
    this.extensoes = extensoes;
    this.chamada = null;
    this.pedido = null;
    this.telaSessao = null;
    this.sessao = null;
    this.atualizacao = null;
    this.avisoAtualizacao = null;
    this.modalAtualizacao = null;
    this.perigososAvisados = new Set();
    this.parceiroEncerrado = null;
    this.perfilQualidade = lerPerfil();
    this.restaurarAoFechar = false;

    this.inicio = new HomeScreen({
      conectar: (alvo) => this.conectar(alvo),
      tentarNovamente: () => this.backend.tentarNovamente().catch(ignorar),
      encerrarSessaoControlada: (id) => this.backend.encerrarSessao(id).catch(ignorar),
      abrirConfiguracoes: () => this.abrirConfiguracoes(),
      abrirSobre: extensoes.abrirSobre,
      abrirRegistroArquivos: extensoes.abrirRegistroArquivos,
      abrirAgenda: () => contaAtual()?.abrir('agenda'),
      limparRecentes: () => this.backend.limparRecentes().catch(ignorar),
    });
    raiz.append(this.inicio.el);

    this.configuracoes = new SettingsScreen(backend, () => {
      this.configuracoes.fechar();
      this.inicio.botaoConfig.focus();
    }, {
      criarRegistroArquivos: extensoes.criarRegistroArquivos,
      aoMudarAcesso: (e) => { if (e) this.inicio.definirAcessoSemConfirmacao(e.ligado); },
    });
    backend.naoAssistidoEstado().then((e) => this.inicio.definirAcessoSemConfirmacao(e?.ligado), ignorar);
    this.inicio.el.after(this.configuracoes.el);

    definirTitulo(t('app.titulo.inicio'));

    this.controlador = new ViewerConnection(backend, {
      onStream: (s) => this.telaSessao?.definirStream(s),
      onConexao: (c) => this.telaSessao?.definirConexao(c),
      onQualidade: (q) => this.telaSessao?.definirQualidade(q),
      onMonitores: (m, tela) => this.telaSessao?.definirMonitores(m, true, tela),
    });
    this.controlador.definirPerfilQualidade(this.perfilQualidade);

    // The kinds of event heard while the first state request is on its way (see `iniciar`).
    this.ouvidosNoEstado = null;
    const ouvir = (nome, f) => backend.on(nome, (v) => {
      this.ouvidosNoEstado?.add(nome);
      f(v);
    });
    ouvir('servidor', (s) => this.inicio.definirServidor(s));
    ouvir('identidade', (i) => this.inicio.definirIdentidade(i));
    backend.on('recentes', (r) => this.inicio.definirRecentes(r));
    backend.listarRecentes().then((r) => this.inicio.definirRecentes(r), ignorar);
    backend.on('chamada', (e) => this.aoProgresso(e));
    backend.on('pedido', (p) => this.mostrarPedido(p));
    backend.on('pedidoEncerrado', (e) => this.aoPedidoEncerrado(e));
    backend.on('bloqueio', (b) => this.avisarBloqueio(b));
    backend.on('sessao', (e) => this.aoSessao(e));
    backend.on('sessaoTela', (e) => this.aoTelaControlada(e));
    backend.on('abrirSobre', () => this.extensoes.abrirSobre?.());
    backend.on('pranchetaGrande', () => Toast('info', t('prancheta.grande.titulo'), t('prancheta.grande.texto'), 8000));
    extensoes.arquivos?.on('transferencia', (r) => this.avisarPerigoso(r));
    // The account button, the account panel and the home screen's address book.
    this.conta = configurarConta(this);
    this.observarAtualizacao();
  }

  // Updates: each record the update backend reports rebuilds the home screen's notice. An install
  // that did not start is told of until an update is known; its notice's check offers it again.
  observarAtualizacao() {
    const backend = this.extensoes.atualizacao;
    if (!backend) return;
    const mostrar = (registro) => {
      if (!registro) return;
      this.atualizacao = { ...registro };
      this.avisoAtualizacao = UpdateNotice(this.atualizacao, () => this.abrirAtualizacao());
      this.revisarAtualizacao();
    };
    try {
      backend.observar(mostrar);
    } catch {
      // No update is shown.
    }
    backend.falha?.().then((falha) => {
      if (!falha || this.atualizacao) return;
      this.avisoAtualizacao = UpdateFailedNotice(falha, async () => {
        const registro = await backend.verificar();
        mostrar(registro);
        return registro;
      });
      this.revisarAtualizacao();
    }, () => {});
  }

  abrirAtualizacao() {
    if (!this.atualizacao || this.modalAtualizacao) return this.modalAtualizacao;
    const dialogo = new UpdateDialog(this.atualizacao, this.extensoes.atualizacao, {
      aoFechar: () => {
        this.modalAtualizacao = null;
        this.avisoAtualizacao?.botao?.focus();
      },
      aoBaixada: () => {
        this.atualizacao = { ...this.atualizacao, baixada: true };
        this.avisoAtualizacao = UpdateNotice(this.atualizacao, () => this.abrirAtualizacao());
        this.revisarAtualizacao();
      },
    });
    this.modalAtualizacao = dialogo;
    dialogo.abrir();
    return dialogo;
  }

  // A program or script that arrived on this computer: warned once per transfer, until closed.
  // Transfer ids repeat across sessions, so a transfer is named by its session and id.
  avisarPerigoso(r) {
    if (!r?.perigoso || r.direcao !== 'recebimento' || r.estado !== 'concluida') return;
    const chave = `${r.sessionId}:${r.id}`;
    if (this.perigososAvisados.has(chave)) return;
    this.perigososAvisados.add(chave);
    Toast('aviso', t('transf.perigosoRecebido'), t('transf.perigosoRecebidoTexto', { nome: r.nome }), 0);
  }

  get ocupado() {
    return !!(this.sessao || this.chamada || this.pedido || this.telaSessao);
  }

  async iniciar() {
    let estado = null;
    const ouvidos = new Set();
    this.ouvidosNoEstado = ouvidos;
    try {
      estado = await this.backend.obterEstado();
    } catch {
      estado = null;
    }
    this.ouvidosNoEstado = null;
    if (estado) {
      // The program reads the answer when the request comes in and sends it on its own way: an
      // event heard meanwhile may tell of a later change, and no other comes while nothing changes
      // again. Such an event stands.
      if (!ouvidos.has('servidor')) this.inicio.definirServidor(estado.servidor);
      if (!ouvidos.has('identidade')) this.inicio.definirIdentidade(estado.identidade);
      const s = estado.sessao;
      if (s?.papel === 'controlled') {
        this.sessao = { ...s };
        this.inicio.definirSessaoControlada(this.sessao);
      } else if (s?.papel === 'controller') {
        // The picture and the data channels lived in the page that was reloaded: the session
        // cannot go on from here, so it is ended at once, and its end shows as usual.
        this.sessao = { ...s };
        this.backend.encerrarSessao(s.sessionId).catch(() => {
          this.sessao = null;
        });
      } else if (!this.chamada) {
        // A call that a reloaded page was following has no dialog any more; one that this page
        // made meanwhile is the user's.
        this.backend.cancelarChamada().catch(ignorar);
      }
      if (estado.pedido) this.mostrarPedido(estado.pedido);
    }
    this.revisarAtualizacao();
    if (!algumModalAberto() && (document.activeElement === document.body || !document.activeElement)) this.inicio.focarId();
  }

  abrirConfiguracoes(aba) {
    this.configuracoes.abrir(aba);
  }

  revisarAtualizacao() {
    this.inicio.definirAtualizacao(this.ocupado ? null : this.avisoAtualizacao);
  }

  // Outgoing call
  conectar(alvo) {
    if (this.chamada) return;
    const dialogo = this.abrirModalChamada(alvo);
    this.backend.conectar(alvo).catch((e) => {
      if (this.chamada === dialogo) dialogo.progresso({ etapa: 'falhou', alvo, erro: erroDeConectar(e) });
    });
  }

  abrirModalChamada(alvo) {
    const dialogo = new CallDialog(alvo, {
      enviarSenha: (senha) => this.backend.enviarSenha(senha),
      tentarNovamente: async (a, senha) => {
        dialogo.reiniciar();
        this.controlador.encerrar();
        try {
          await this.backend.conectar(a);
          if (senha) {
            await this.backend.enviarSenha(senha);
            dialogo.marcarSenhaEnviada();
          }
        } catch (e) {
          if (this.chamada === dialogo) dialogo.progresso({ etapa: 'falhou', alvo: a, erro: erroDeConectar(e) });
        }
      },
      cancelar: () => {
        this.backend.cancelarChamada().catch(ignorar);
        this.controlador.encerrar();
        this.fecharChamada();
      },
      fechar: () => this.fecharChamada(),
    });
    this.chamada = dialogo;
    dialogo.abrir();
    this.revisarAtualizacao();
    return dialogo;
  }

  fecharChamada() {
    this.chamada?.fechar();
    this.chamada = null;
    this.revisarAtualizacao();
  }

  aoProgresso(e) {
    this.chamada?.progresso(e);
    if (e?.etapa === 'falhou') this.controlador.encerrar();
  }

  // Incoming request
  mostrarPedido(p) {
    if (!p) return;
    if (this.pedido?.pedido.sessionId === p.sessionId) return;
    this.pedido?.fechar();
    const dialogo = new RequestDialog(p, {
      aceitar: (id) => {
        if (this.pedido === dialogo) this.pedido = null;
        this.revisarAtualizacao();
        this.backend.aceitarPedido(id).catch(ignorar);
      },
      recusar: (id, motivo) => {
        if (this.pedido === dialogo) this.pedido = null;
        this.revisarAtualizacao();
        this.backend.recusarPedido(id, motivo).catch(ignorar);
        if (motivo === 'timeout') Toast('info', t('pedido.expirou'));
      },
    });
    this.pedido = dialogo;
    dialogo.abrir();
    this.revisarAtualizacao();
  }

  aoPedidoEncerrado(e) {
    if (!this.pedido || this.pedido.pedido.sessionId !== e?.sessionId) return;
    this.pedido.fechar();
    this.pedido = null;
    this.revisarAtualizacao();
    Toast('info', t(e.motivo === 'timeout' ? 'pedido.expirou' : 'pedido.cancelado'));
  }

  avisarBloqueio(b) {
    Toast('error', t('bloqueio.titulo'), t('bloqueio.texto', { tempo: formatarDuracao(b?.bloqueadoPorSecs) }), 0);
  }

  // Sessions
  aoSessao(e) {
    this.tratarSessao(e);
    this.revisarAtualizacao();
  }

  // What the partner sees of this computer in a controlled session: no picture (and why), or a
  // picture without the partner's input.
  aoTelaControlada(e) {
    if (!e || !this.sessao || this.sessao.papel !== 'controlled' || this.sessao.sessionId !== e.sessionId) return;
    this.sessao.tela = e.estado === 'com_tela' ? null : { estado: e.estado, motivo: e.motivo };
    this.inicio.definirSessaoControlada(this.sessao);
  }

  tratarSessao(e) {
    if (!e) return;
    if (e.tipo === 'iniciada') {
      const { tipo, ...registro } = e;
      this.sessao = registro;
      if (this.pedido?.pedido.sessionId === e.sessionId) {
        this.pedido.fechar();
        this.pedido = null;
      }
      if (e.papel === 'controller') this.abrirSessao(registro);
      else this.inicio.definirSessaoControlada(registro);
      return;
    }
    if (!this.sessao || this.sessao.sessionId !== e.sessionId) return;
    if (e.tipo === 'conexao') {
      this.sessao.conexao = e.conexao;
      if (this.sessao.papel === 'controller') this.telaSessao?.definirConexao(e.conexao);
      return;
    }
    if (e.tipo !== 'encerrada') return;
    const papel = this.sessao.papel;
    if (papel === 'controller') this.parceiroEncerrado = this.sessao.parceiro;
    this.sessao = null;
    if (papel === 'controlled') {
      this.inicio.definirSessaoControlada(null);
      Toast('info', t(FIM.has(e.motivo) ? `fim.${e.motivo}` : 'fim.unknown'));
      return;
    }
    this.controlador.encerrar();
    if (e.origem === 'local' || !this.telaSessao) {
      this.fecharSessao();
      Toast('info', t('sessao.encerrada.titulo'), t('sessao.encerrada.local'));
    } else {
      this.telaSessao.encerrada(e.motivo === 'user_ended' ? 'sessao.encerrada.remoto' : 'sessao.encerrada.rede');
    }
  }

  abrirSessao(registro, stream) {
    this.fecharChamada();
    emShell().then(async (dentro) => {
      if (!dentro) return;
      if (!(await janela.estaMaximizada())) {
        await janela.maximizar();
        this.restaurarAoFechar = true;
      }
    }).catch(ignorar);
    this.telaSessao?.destruir();
    const Tela = this.extensoes.SessionScreen ?? SessionScreen;
    this.telaSessao = new Tela(registro, {
      // A running recording stops first, so the host hears of it before the session ends.
      encerrar: () => {
        this.telaSessao?.pararGravacao?.();
        this.backend.encerrarSessao(registro.sessionId).catch(() => this.fecharSessao());
      },
      voltar: () => this.fecharSessao(),
      selecionarMonitor: (id) => this.controlador.selecionarMonitor(id),
      qualidadeAtual: () => this.perfilQualidade,
      escolherQualidade: (p) => this.escolherQualidade(p),
      avisarGravacao: (ativa) => this.controlador.avisarGravacao(ativa),
    });
    // The session is what the window shows now: the account panel (where a device's "Conectar"
    // may have started this call) gives way to it instead of covering it.
    this.conta?.fechar();
    this.inicio.el.hidden = true;
    this.raiz.append(this.telaSessao.el);
    const nome = nomeSeguro(registro.parceiro?.nome) || agruparId(registro.parceiro?.id);
    definirTitulo(t('app.titulo.sessao', { parceiro: nome }));
    this.telaSessao.definirStream(stream ?? this.controlador.streamAtual);
    this.telaSessao.definirConexao(registro.conexao ?? this.controlador.conexaoAtual);
    this.telaSessao.definirMonitores(this.controlador.monitoresAtuais, this.controlador.monitoresRecebidosAtuais,
      this.controlador.telaRemotaAtual);
    this.telaSessao.focarVideo();
  }

  escolherQualidade(perfil) {
    this.perfilQualidade = perfil;
    try {
      localStorage.setItem('ox:qualidade', perfil);
    } catch {
      // a page without storage keeps the profile for this run only
    }
    this.controlador.definirPerfilQualidade(perfil);
  }

  fecharSessao() {
    if (this.restaurarAoFechar) {
      this.restaurarAoFechar = false;
      emShell().then((dentro) => dentro && janela.restaurar()).catch(ignorar);
    }
    this.telaSessao?.destruir();
    this.telaSessao = null;
    this.inicio.el.hidden = false;
    definirTitulo(t('app.titulo.inicio'));
    this.revisarAtualizacao();
    if (this.parceiroEncerrado) {
      const parceiro = this.parceiroEncerrado;
      this.parceiroEncerrado = null;
      this.conta?.oferecerSalvar(parceiro.id, parceiro.nome);
    }
  }
}
