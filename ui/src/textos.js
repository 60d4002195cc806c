// Every text the web UI shows, in Brazilian Portuguese, under dotted keys with named
// placeholders in braces, plus the formatters every screen shares (device IDs, durations, clock,
// byte sizes, dates). Locale-dependent formats are asked of the platform for "pt-BR".
//
// Texts are plain Unicode, never markup: screens put them into text nodes only.

export const LOCALE = 'pt-BR';

export const MessageCatalog = {
  // Product and window titles
  'app.nome': 'Ondix Viewer',
  'app.titulo.inicio': 'Ondix Viewer',
  'app.titulo.sessao': '{parceiro} · Ondix Viewer',

  // Server badge and offline notice
  'servidor.registrando': 'Registrando',
  'servidor.conectando': 'Conectando',
  'servidor.reconectando': 'Reconectando',
  'servidor.online': 'Online',
  'servidor.offline': 'Offline',
  'servidor.rotulo': 'Servidor: {estado}',
  'servidor.erro.titulo': 'Servidor inacessível',
  'servidor.erro.inacessivel':
    'Não foi possível falar com o servidor do Ondix Viewer. Confira a conexão com a internet.',
  'servidor.erro.autenticacao': 'O servidor recusou a identificação deste computador.',
  'servidor.erro.substituido': 'Este ID foi conectado em outra instância do Ondix Viewer.',
  'servidor.erro.versao': 'Esta versão do Ondix Viewer está desatualizada. Atualize o aplicativo.',
  'servidor.erro.registro': 'Não foi possível registrar este computador.',
  'servidor.proximaTentativa': 'Nova tentativa em {segundos} s.',
  'servidor.tentarNovamente': 'Tentar de novo',

  // Home screen
  'inicio.este.titulo': 'Este computador',
  'inicio.este.descricao': 'Passe este ID a quem vai acessar. Cada acesso precisa ser aceito aqui.',
  'inicio.controlar.titulo': 'Controlar outro computador',
  'inicio.controlar.descricao': 'Digite o ID do parceiro. O parceiro precisa aceitar o acesso.',
  'inicio.id': 'Seu ID',
  'inicio.registrando.titulo': 'Registrando este computador…',
  'inicio.registrando.texto':
    'Na primeira execução o Ondix Viewer cria a identidade deste computador. Leva alguns segundos.',
  'inicio.copiarId': 'Copiar ID',
  'inicio.idCopiado': 'ID copiado',
  'inicio.copiaFalhou': 'Não foi possível copiar',
  'inicio.controlado.titulo': '{nome} está conectado a este computador',
  'inicio.controlado.texto': 'Use o botão Encerrar na janela de sessão ativa, ou aqui.',
  'inicio.controlado.registro': 'Registro de arquivos',
  'inicio.controlado.encerrar': 'Encerrar sessão',
  'inicio.recentes.titulo': 'Últimas conexões',
  'inicio.recentes.limpar': 'Limpar',
  'inicio.recentes.limpar.dica': 'Apagar o histórico de conexões guardado neste computador',
  'inicio.recentes.vazio': 'Nenhuma conexão ainda.',
  'inicio.recentes.hoje': 'hoje {hora}',
  'inicio.recentes.ontem': 'ontem {hora}',
  'inicio.recentes.data': '{data} {hora}',
  'inicio.recentes.caiu': 'caiu',
  'inicio.recentes.caiu.sufixo': ' · a conexão caiu',
  'inicio.recentes.rotulo.saida':
    'Você acessou {nome} · {quando} · {duracao}{caiu}. Clique para conectar de novo.',
  'inicio.recentes.rotulo.entrada': '{nome} acessou este computador · {quando} · {duracao}{caiu}',
  'inicio.recentes.menos': 'menos de 1 min',
  'inicio.recentes.min': '{min} min',
  'inicio.recentes.h': '{h} h {min} min',
  'inicio.parceiroId': 'ID do parceiro',
  'inicio.parceiroId.placeholder': '000 000 000',
  'inicio.parceiroId.ajuda': '9 dígitos, como aparece no Ondix Viewer do parceiro.',
  'inicio.parceiroId.ajudaAgenda': '9 dígitos, ou parte do nome de um computador da sua agenda.',
  'inicio.parceiroId.erroZero': 'O ID não começa com 0.',
  'inicio.parceiroId.erroTamanho': 'O ID tem 9 dígitos.',
  'inicio.parceiroId.erroProprio': 'Este é o ID deste computador.',
  'inicio.parceiroId.erroBusca': 'Nenhum computador da agenda tem esse nome. Digite o ID de 9 dígitos.',
  'inicio.conectar': 'Conectar',
  'inicio.conectar.offline': 'Disponível quando o servidor estiver online.',
  'inicio.agenda.titulo': 'Da sua agenda',
  'inicio.agenda.vazia': 'Guarde na agenda os computadores que você acessa sempre.',
  'inicio.agenda.abrir': 'Abrir agenda',
  'inicio.agenda.ver': 'Ver agenda',
  'inicio.agenda.verRotulo': 'Ver a agenda completa ({n} computadores)',
  'inicio.agenda.conectarRotulo': 'Conectar a {nome}, ID {id}, {status}',
  'inicio.agenda.conectarOfflineRotulo': '{nome}, ID {id}, está offline',
  'inicio.agenda.sugestoes1': '1 sugestão da agenda. Use as setas para escolher e Enter para usar.',
  'inicio.agenda.sugestoesN': '{n} sugestões da agenda. Use as setas para escolher e Enter para usar.',
  'config.abrir': 'Configurações',
  'sobre.abrir': 'Sobre o Ondix Viewer',

  // Call dialog
  'chamada.eyebrow': 'Conectar a {id}',
  'chamada.titulo': 'Aguardando o parceiro',
  'chamada.titulo.falhou': 'Não foi possível conectar',
  'chamada.titulo.autenticada': 'Acesso liberado',
  'chamada.fecharRotulo': 'Cancelar e fechar',
  'chamada.status.autenticada': 'Acesso liberado. Abrindo a sessão…',
  'chamada.status.verificando': 'Verificando a senha…',
  'chamada.status.senhaGuardada':
    'Aguardando o parceiro aceitar… A senha será usada assim que a conexão abrir.',
  'chamada.status.aguardando': 'Aguardando o parceiro aceitar…',
  'chamada.tenhoSenha': 'Tenho a senha de acesso',
  'chamada.senha': 'Senha de acesso',
  'chamada.mostrarSenha': 'Mostrar senha',
  'chamada.ocultarSenha': 'Ocultar senha',
  'chamada.senha.ajuda': 'Se o parceiro ligou o acesso sem confirmação, a senha dele dispensa o aceite.',
  'chamada.senha.erroUma': 'Senha incorreta. Resta 1 tentativa antes do bloqueio.',
  'chamada.senha.erroVarias': 'Senha incorreta. Restam {n} tentativas antes do bloqueio.',
  'chamada.senha.erro': 'Senha incorreta. Confira com o parceiro e digite de novo.',
  'chamada.cancelar': 'Cancelar',
  'chamada.fechar': 'Fechar',
  'chamada.entrarSenha': 'Entrar com a senha',
  'chamada.tentarNovamente': 'Tentar de novo',
  'chamada.erro.offline.titulo': 'Parceiro offline',
  'chamada.erro.offline': 'O computador {id} não está conectado ao Ondix Viewer agora.',
  'chamada.erro.ocupado.titulo': 'Parceiro ocupado',
  'chamada.erro.ocupado': 'O computador {id} já está em outra sessão.',
  'chamada.erro.recusou.titulo': 'Pedido recusado',
  'chamada.erro.recusou': 'O parceiro recusou o acesso.',
  'chamada.erro.semResposta.titulo': 'Sem resposta',
  'chamada.erro.semResposta': 'Ninguém respondeu ao pedido em 1 minuto.',
  'chamada.erro.limite.titulo': 'Muitos pedidos',
  'chamada.erro.limite': 'Você fez muitos pedidos em pouco tempo. Aguarde um pouco e tente de novo.',
  'chamada.erro.proprio.titulo': 'ID deste computador',
  'chamada.erro.proprio': 'Não é possível conectar ao próprio computador.',
  'chamada.erro.voceOcupado.titulo': 'Sessão em andamento',
  'chamada.erro.voceOcupado': 'Você já está em outra sessão. Encerre-a antes de conectar.',
  'chamada.erro.interno.titulo': 'Problema no servidor',
  'chamada.erro.interno': 'O servidor teve um problema. Tente de novo em instantes.',
  'chamada.erro.desconhecido.titulo': 'Algo deu errado',
  'chamada.erro.desconhecido': 'A chamada não pôde ser concluída. Tente de novo.',
  'chamada.erro.bloqueado.titulo': 'Acesso bloqueado',
  'chamada.erro.bloqueadoSemTempo':
    'Muitas senhas erradas. O acesso com senha ao computador {id} está bloqueado por enquanto. Sem a senha, um pedido comum ainda pode ser aceito pelo parceiro.',
  'chamada.erro.bloqueado':
    'Muitas senhas erradas. O acesso com senha ao computador {id} ficou bloqueado por {tempo}. Sem a senha, um pedido comum ainda pode ser aceito pelo parceiro.',
  'chamada.erro.encerrada.titulo': 'Chamada encerrada',
  'chamada.erro.encerrada': 'O parceiro encerrou antes de a sessão começar.',
  'chamada.erro.conexao.titulo': 'Falha de conexão',
  'chamada.erro.conexao': 'Não foi possível estabelecer a conexão com o parceiro.',
  'chamada.erro.servidor.titulo': 'Servidor indisponível',
  'chamada.erro.servidor': 'A conexão com o servidor caiu durante a chamada.',

  // Incoming request dialog
  'pedido.eyebrow': 'Pedido de acesso',
  'pedido.titulo': '{nome} quer acessar este computador',
  'pedido.conta.fotoAlt': 'Foto de {nome}',
  'pedido.conta.verificada': 'Conta verificada',
  'pedido.conta.verificadaDica':
    'Nome e foto da conta Ondix de quem pede, conferidos pelo servidor do Ondix Viewer. Não é um nome digitado no pedido.',
  'pedido.conta.computador': 'Computador {nome}',
  'pedido.id': 'ID {id}',
  'pedido.texto':
    'Se aceitar, essa pessoa verá a sua tela. Só aceite se você conhece quem pediu e esperava por este acesso.',
  'pedido.aviso':
    'Nunca aceite um pedido de alguém que ligou dizendo ser do banco, do suporte técnico ou do governo.',
  'pedido.contador': 'Recusa automática em {s} s',
  'pedido.contadorLeitor': 'Recusa automática em {s} segundos',
  'pedido.recusar': 'Recusar',
  'pedido.aceitar': 'Aceitar',
  'pedido.expirou': 'Pedido recusado por falta de resposta',
  'pedido.cancelado': 'O pedido de acesso foi cancelado',

  // Lockout toast, end of sessions
  'bloqueio.titulo': 'Acesso sem confirmação bloqueado',
  'bloqueio.texto':
    '5 senhas fixas erradas seguidas. O acesso sem confirmação fica bloqueado por {tempo}. Pedidos comuns, com aceite, continuam chegando.',
  'sessao.parceiro': 'Computador {id}',
  'sessao.encerrar': 'Encerrar',
  'sessao.telaCheia': 'Tela cheia',
  'sessao.telaCheia.sair': 'Sair da tela cheia',
  'sessao.voltar': 'Voltar ao início',
  'sessao.encerrada.titulo': 'Sessão encerrada',
  'sessao.encerrada.local': 'Você encerrou a sessão.',
  'sessao.encerrada.remoto': 'O parceiro encerrou a sessão.',
  'sessao.encerrada.rede': 'A conexão com o parceiro caiu.',
  'sessao.regiao': 'Tela remota de {parceiro}',
  'sessao.video': 'Tela remota. Clique para controlar teclado e mouse.',
  'sessao.aguardandoVideo': 'Aguardando o vídeo…',
  'sessao.barra': 'Barra da sessão',
  'sessao.recolher': 'Recolher barra',
  'sessao.expandir': 'Mostrar barra',
  'sessao.direto': 'Direto',
  'sessao.direto.dica': 'Conexão direta entre os dois computadores',
  'sessao.relay': 'Via relay',
  'sessao.relay.dica': 'Conexão passando pelo servidor de relay (cifrada de ponta a ponta)',
  'sessao.medindo': 'Conectado',
  'sessao.codigo': 'Código {codigo}',
  'sessao.codigo.dica': 'Código de verificação {codigo}: confira com o parceiro; o mesmo código aparece na tela dele.',
  'sessao.monitor.rotulo': 'Monitor exibido',
  'sessao.monitor.principal': 'Monitor {n} (principal) · {largura}×{altura}',
  'sessao.monitor.opcao': 'Monitor {n} · {largura}×{altura}',
  'sessao.emBreve': '{recurso} (em breve)',
  'sessao.ctrlAltDel': 'Ctrl+Alt+Del',
  'sessao.ctrlAltDel.dica': 'Ctrl+Alt+Del: disponível com o serviço (Fase 4)',
  'sessao.conexao.titulo': 'Qualidade da conexão',
  'sessao.conexao.rotulo': 'Qualidade da conexão: {estado}. Clique para ver os detalhes.',
  'sessao.conexao.boa': 'Boa',
  'sessao.conexao.instavel': 'Instável',
  'sessao.conexao.lenta': 'Lenta',
  'sessao.conexao.aviso.titulo': 'Conexão lenta',
  'sessao.conexao.aviso.msg': 'A imagem pode atrasar e os comandos podem demorar a chegar ao outro computador. Experimente Qualidade › Velocidade.',
  'sessao.conexao.nota': 'Média dos últimos 5 segundos. Com a tela parada, a velocidade e os quadros caem a zero: é normal.',
  'sessao.conexao.latencia': 'Latência (ida e volta)',
  'sessao.conexao.variacao': 'Variação',
  'sessao.conexao.perda': 'Perda de pacotes',
  'sessao.conexao.recebendo': 'Recebendo',
  'sessao.conexao.fps': 'Quadros por segundo',
  'sessao.conexao.resolucao': 'Resolução',
  'sessao.conexao.ms': '{n} ms',
  'sessao.conexao.pct': '{n}%',
  'sessao.conexao.mbps': '{n} Mbps',
  'sessao.qualidade': 'Qualidade',
  'sessao.qualidade.rotulo': 'Qualidade da imagem: {perfil}',
  'sessao.qualidade.anuncio': 'Qualidade da imagem: {perfil}.',
  'sessao.qualidade.equilibrada': 'Equilibrada',
  'sessao.qualidade.equilibrada.dica': 'Ajusta sozinha à conexão (padrão).',
  'sessao.qualidade.velocidade': 'Velocidade',
  'sessao.qualidade.velocidade.dica': 'Para conexão fraca: menos dados e resposta mais rápida; a imagem fica um pouco mais suave.',
  'sessao.qualidade.nitidez': 'Nitidez',
  'sessao.qualidade.nitidez.dica': 'Para ler texto pequeno: imagem mais nítida, até 30 quadros por segundo.',
  'fim.user_ended': 'Sessão encerrada.',
  'fim.cancelled': 'Pedido cancelado.',
  'fim.auth_failed': 'A autenticação falhou.',
  'fim.peer_disconnected': 'O parceiro desconectou.',
  'fim.connection_failed': 'A conexão falhou.',
  'fim.timeout': 'O pedido expirou sem resposta.',
  'fim.unknown': 'Sessão encerrada.',
  'transf.perigosoRecebido': 'Programa ou script recebido',
  'transf.perigosoRecebidoTexto': '{nome}: só abra se você esperava este arquivo e confia em quem enviou.',
  'prancheta.grande.titulo': 'Texto copiado não foi compartilhado',
  'prancheta.grande.texto':
    'Ele passa de 60 KB, o limite da área de transferência compartilhada. Para textos grandes, envie como arquivo.',

  // Durations and sizes
  'tempo.segundos': '{n} s',
  'tempo.minutos': '{n} min',
  'tempo.horas': '{h} h {m} min',
  'tempo.horasExatas': '{h} h',
  'tamanho.b': '{n} B',
  'tamanho.kb': '{n} KB',
  'tamanho.mb': '{n} MB',
  'tamanho.gb': '{n} GB',
  'tamanho.tb': '{n} TB',

  // Kit
  'toast.fechar': 'Fechar aviso',
  'conta.login.mostrarSenha': 'Mostrar senha',
  'conta.login.ocultarSenha': 'Ocultar senha',
  'conta.login.senhaDiferente': 'As senhas não são iguais.',
  'conta.forca.vazia': 'Mínimo de 6 caracteres. Uma frase que só você conhece é uma boa escolha.',
  'conta.forca.curta1': 'Falta 1 caractere (mínimo de 6).',
  'conta.forca.curta': 'Faltam {n} caracteres (mínimo de 6).',
  'conta.forca.forte': 'Senha forte.',
  'conta.forca.razoavel': 'Senha razoável. Uma frase mais longa fica mais forte.',
  'conta.voltar': 'Início',
  'conta.voltarRotulo': 'Voltar para o Início',
  'conta.tentarNovamente': 'Tentar de novo',
  'conta.desv.cancelar': 'Cancelar',
  'conta.agenda.online': 'Online',
  'conta.agenda.offline': 'Offline',
  'conta.agenda.grupo.semGrupo': 'Sem grupo',
  'conta.disp.nuncaVisto': 'Ainda não conectou',
  'conta.disp.vistoAgora': 'Visto agora há pouco',
  'conta.disp.vistoHa': 'Visto há {tempo}',
  'conta.disp.vistoEm': 'Visto em {data}',

  // Account: errors, sign-in and two-factor, enrolment, panel and button, linked devices
  'conta.erro.invalid_request': 'Confira o e-mail e a senha (mínimo de 6 caracteres).',
  'conta.erro.invalid_credentials': 'E-mail ou senha incorretos.',
  'conta.erro.unauthorized': 'Sua sessão na conta terminou. Entre de novo.',
  'conta.erro.rate_limited': 'Muitas tentativas. Tente de novo em {s} s.',
  'conta.erro.rate_limitedLeitor': 'Muitas tentativas. Tente de novo em {s} segundos.',
  'conta.erro.invalid_code': 'Código incorreto. Confira e tente de novo.',
  'conta.erro.challenge_expired': 'O tempo para digitar o código acabou. Entre de novo.',
  'conta.erro.unavailable': 'A verificação em duas etapas está indisponível no servidor no momento.',
  'conta.erro.sem_conexao': 'Não foi possível falar com o servidor do Ondix Viewer. Confira a conexão com a internet.',
  'conta.erro.dois_fatores_bloqueado':
    'A verificação em duas etapas foi bloqueada por excesso de tentativas. Use um código de recuperação ou tente de novo em {tempo}.',
  'conta.erro.dois_fatores_bloqueadoSemTempo':
    'A verificação em duas etapas foi bloqueada por excesso de tentativas. Use um código de recuperação.',
  'conta.erro.dois_fatores_bloqueadoTitulo': 'Código do aplicativo bloqueado',
  'conta.erro.photo_too_large': 'A foto ficou grande demais depois de reduzida. Tente outra imagem.',
  'conta.erro.invalid_photo': 'O servidor não aceitou esta imagem. Escolha uma foto JPG, PNG ou WEBP.',
  'conta.erro.generico': 'Algo deu errado. Tente de novo em instantes.',
  'conta.senha.atual': 'Senha atual',
  'conta.senha.atualVazia': 'Digite a senha atual.',
  'conta.senha.atualErrada': 'Senha atual incorreta.',
  'conta.contato.jaExisteSemNome': 'Este ID já está na agenda.',
  'conta.contato.cheia': 'A agenda chegou ao limite de {max} computadores. Exclua algum para adicionar outro.',
  'conta.agenda.grupo.limite': 'Limite de {max} grupos atingido.',
  'conta.copiaFalhou': 'Não foi possível copiar',
  'conta.atualizar': 'Atualizar',
  'conta.login.titulo': 'Entre na sua conta',
  'conta.login.descricao': 'Com a conta, você acessa os seus computadores pela lista, sem digitar o ID.',
  'conta.login.abas': 'Entrar ou criar conta',
  'conta.login.abaEntrar': 'Entrar',
  'conta.login.abaCriar': 'Criar conta',
  'conta.login.email': 'E-mail',
  'conta.login.emailPlaceholder': 'voce@exemplo.com',
  'conta.login.emailInvalido': 'Digite um e-mail válido.',
  'conta.login.senha': 'Senha',
  'conta.login.senhaRepetir': 'Repita a senha',
  'conta.login.criarAviso': 'Ainda não há recuperação de senha. Guarde a senha num gerenciador de senhas.',
  'conta.login.criarFalhou': 'Não foi possível entrar com esses dados. Se este e-mail já tem conta, use a senha dela.',
  'conta.login.criando': 'Criando conta…',
  'conta.login.entrando': 'Entrando…',
  'conta.login.botaoEntrar': 'Entrar',
  'conta.login.botaoCriar': 'Criar conta',
  'conta.2fa.titulo': 'Verificação em duas etapas',
  'conta.2fa.descricao': 'Digite o código de 6 dígitos que aparece no seu aplicativo autenticador.',
  'conta.2fa.descricaoRecuperacao': 'Digite um dos códigos de recuperação que você guardou ao ativar a verificação.',
  'conta.2fa.codigo': 'Código',
  'conta.2fa.codigoAjuda': 'O código muda a cada 30 segundos.',
  'conta.2fa.codigoRecuperacao': 'Código de recuperação',
  'conta.2fa.recuperacaoAjuda': 'Cada código de recuperação vale uma vez.',
  'conta.2fa.usarRecuperacao': 'Usar um código de recuperação',
  'conta.2fa.usarAplicativo': 'Usar o código do aplicativo',
  'conta.2fa.voltar': 'Voltar',
  'conta.2fa.codigoInvalido': 'O código tem 6 dígitos.',
  'conta.2fa.recuperacaoInvalido': 'O código tem 10 letras e números, como ABCDE-23456.',
  'conta.2fa.verificando': 'Verificando…',
  'conta.2fa.verificar': 'Verificar',
  'conta.sessaoEncerrada.titulo': 'Sessão encerrada',
  'conta.sessaoEncerrada.texto':
    'A senha foi trocada, a verificação em duas etapas foi ativada ou alguém saiu de todos os lugares. Entre de novo.',
  'conta.totp.fechar': 'Fechar',
  'conta.totp.eyebrow0': 'Passo 1 de 3',
  'conta.totp.titulo0': 'Confirme a sua senha',
  'conta.totp.senhaTexto': 'Para ativar a verificação em duas etapas, digite a senha atual da conta.',
  'conta.totp.senhaAjuda': 'A mesma senha que você usa para entrar na conta.',
  'conta.totp.cancelar': 'Cancelar',
  'conta.totp.continuar': 'Continuar',
  'conta.minha.2faPreparando': 'Preparando…',
  'conta.totp.erro.two_factor_already_enabled': 'A verificação em duas etapas já está ativa nesta conta.',
  'conta.totp.eyebrow1': 'Passo 2 de 3',
  'conta.totp.titulo1': 'Leia o QR code no aplicativo autenticador',
  'conta.totp.chave': 'Sem câmera? Digite esta chave:',
  'conta.totp.copiarChave': 'Copiar chave',
  'conta.totp.chaveCopiada': 'Chave copiada',
  'conta.totp.passo1': 'Abra um aplicativo autenticador no celular (Google Authenticator, Microsoft Authenticator, Authy ou outro).',
  'conta.totp.passo2': 'Adicione uma conta e leia o QR code ao lado.',
  'conta.totp.passo3': 'Digite abaixo o código de 6 dígitos que o aplicativo mostrar.',
  'conta.totp.confirmar': 'Ativar',
  'conta.totp.erro.two_factor_not_pending': 'A ativação expirou. Feche e comece de novo.',
  'conta.totp.eyebrow2': 'Passo 3 de 3',
  'conta.totp.titulo2': 'Guarde os códigos de recuperação',
  'conta.totp.avisoTitulo': 'Estes códigos aparecem só agora',
  'conta.totp.avisoTexto':
    'Se perder o celular, cada código permite entrar uma vez. Guarde-os num gerenciador de senhas ou imprima e guarde em local seguro.',
  'conta.totp.codigos': 'Códigos de recuperação',
  'conta.totp.copiarCodigos': 'Copiar códigos',
  'conta.totp.codigosCopiados': 'Códigos copiados',
  'conta.totp.guardei': 'Guardei os códigos em local seguro',
  'conta.totp.concluir': 'Concluir',
  'conta.totp.ativada': 'Verificação em duas etapas ativada',
  'conta.totp.ativadaTexto': 'Os outros computadores foram desconectados da sua conta.',
  'conta.totp.qr': 'QR code para o aplicativo autenticador',
  'conta.entrar': 'Entrar',
  'conta.abrir': 'Conta de {email}',
  'conta.titulo': 'Conta',
  'conta.tituloJanela': 'Conta · Ondix Viewer',
  'conta.abas': 'Seções da conta',
  'conta.aba.dispositivos': 'Meus dispositivos',
  'conta.aba.agenda': 'Agenda',
  'conta.aba.historico': 'Histórico',
  'conta.aba.minha': 'Minha conta',
  'conta.minha.saiu': 'Você saiu da conta',
  'conta.minha.sair': 'Sair da conta',
  'conta.minha.2faAtivar': 'Ativar verificação em duas etapas',
  'conta.disp.titulo': 'Meus dispositivos',
  'conta.disp.descricao': 'Computadores vinculados à sua conta. Conecte sem digitar o ID.',
  'conta.disp.carregando': 'Carregando dispositivos…',
  'conta.disp.erroTitulo': 'Não foi possível carregar a lista',
  'conta.disp.vazioTitulo': 'Nenhum dispositivo vinculado',
  'conta.disp.vazioTexto':
    'Vincule este computador para ele aparecer aqui. Faça o mesmo em cada computador que você quer acessar pela conta.',
  'conta.disp.resumo1': '1 dispositivo, {online} online',
  'conta.disp.resumoN': '{n} dispositivos, {online} online',
  'conta.disp.col.dispositivo': 'Dispositivo',
  'conta.disp.col.id': 'ID',
  'conta.disp.col.status': 'Status',
  'conta.disp.col.acoes': 'Ações',
  'conta.disp.este': 'Este computador',
  'conta.disp.so.windows': 'Windows',
  'conta.disp.so.macos': 'macOS',
  'conta.disp.so.linux': 'Linux',
  'conta.disp.versao': 'versão {v}',
  'conta.disp.online': 'Online',
  'conta.disp.offline': 'Offline',
  'conta.disp.conectar': 'Conectar',
  'conta.disp.conectarRotulo': 'Conectar a {nome}',
  'conta.disp.conectarOffline': '{nome} está offline',
  'conta.disp.desvincularRotulo': 'Desvincular {nome}',
  'conta.disp.desvincular': 'Desvincular',
  'conta.vinc.okTitulo': 'Computador vinculado',
  'conta.vinc.ok': 'Este computador foi vinculado à sua conta.',
  'conta.vinc.erroTitulo': 'Não foi possível vincular',
  'conta.vinc.erro.linked_elsewhereTitulo': 'Vinculado a outra conta',
  'conta.vinc.erro.linked_elsewhere':
    'Este computador já está vinculado a outra conta. Peça para quem usa essa conta desvinculá-lo e tente de novo.',
  'conta.vinc.erro.invalid_proof': 'O servidor não aceitou a confirmação deste computador. Reinicie o Ondix Viewer e tente de novo.',
  'conta.vinc.erro.challenge_expired': 'A confirmação demorou demais. Tente de novo.',
  'conta.vinc.erro.not_found': 'Este computador ainda não foi registrado no servidor. Aguarde ficar online e tente de novo.',
  'conta.vinc.erro.sem_identidade': 'Este computador ainda não tem ID. Aguarde o registro terminar e tente de novo.',
  'conta.vinc.titulo': 'Este computador não está na sua lista',
  'conta.vinc.texto':
    'Vincule para acessá-lo de outros computadores da sua conta. O vínculo é confirmado com a chave deste computador; conhecer o ID não basta.',
  'conta.vinc.botao': 'Vincular este computador',
  'conta.vinc.vinculando': 'Vinculando…',
  'conta.desv.eyebrow': 'Desvincular dispositivo',
  'conta.desv.titulo': 'Desvincular {nome}?',
  'conta.desv.textoEste': 'Este computador sai da sua lista. Para ele voltar, use “Vincular este computador” de novo.',
  'conta.desv.texto':
    '{nome} sai da sua lista e as próximas sessões dele deixam de aparecer no histórico da conta. Ele continua recebendo pedidos de acesso pelo ID, com aceite.',
  'conta.desv.confirmar': 'Desvincular',
  'conta.desv.ok': '{nome} foi desvinculado',
  'conta.desv.falhou': 'Não foi possível desvincular {nome}',
  'arquivos.carregando': 'Carregando…',

  // Settings screen
  'config.titulo': 'Configurações',
  'config.tituloJanela': 'Configurações · Ondix Viewer',
  'config.abas': 'Seções das configurações',
  'config.aba.acesso': 'Acesso sem confirmação',
  'config.aba.registro': 'Registro de arquivos',
  'registro.titulo': 'Registro de arquivos',
  'registro.intro':
    'Arquivos que entraram e saíram deste computador desde que o Ondix Viewer foi aberto. O conteúdo nunca é guardado.',
  'config.na.titulo': 'Acesso sem confirmação',
  'config.na.descricao': 'Permite entrar neste computador com uma senha fixa, sem ninguém aceitar o pedido.',
  'config.na.ligado': 'Ligado',
  'config.na.desligado': 'Desligado',
  'config.na.erroLer.titulo': 'Não foi possível ler a configuração',
  'config.na.erroLer.texto': 'O estado do acesso sem confirmação não está disponível agora.',
  'config.na.desligadoTexto':
    'Hoje cada acesso precisa ser aceito por alguém neste computador. Ligue só se você precisa acessar este computador sem ninguém por perto, como um servidor ou uma máquina do escritório fora do horário.',
  'config.na.ligadoTexto':
    'Quem tiver o ID deste computador e a senha fixa entra sem confirmação. Sem a senha fixa, o acesso continua precisando de aceite aqui.',
  'config.na.ligar': 'Ligar acesso sem confirmação',
  'config.na.ids': 'IDs autorizados',
  'config.na.idsTodos': 'Qualquer ID que tenha a senha fixa.',
  'config.na.trocar': 'Trocar senha fixa ou IDs',
  'config.na.desligar': 'Desligar',
  'config.na.riscoTitulo': 'Entenda o risco',
  'config.na.riscoTexto':
    'Com o acesso sem confirmação, quem descobrir o ID e a senha fixa vê a tela e controla este computador sem ninguém aceitar. Use uma senha longa que só você conhece e, se puder, limite aos IDs que vão acessar. O indicador de sessão ativa continua aparecendo.',
  // This system asks for administrator rights through the desktop's own administrator prompt.
  'config.na.admin': 'O sistema vai pedir a senha de administrador para aplicar.',
  'config.na.senha': 'Senha fixa',
  'config.na.senhaAjuda': 'De 12 a 128 caracteres. Uma frase que só você conhece é uma boa escolha.',
  'config.na.senhaCurta': 'A senha fixa precisa ter pelo menos 12 caracteres.',
  'config.na.senhaLonga': 'A senha fixa pode ter no máximo 128 caracteres.',
  'config.na.repetir': 'Repita a senha fixa',
  'config.na.idsCampo': 'IDs que podem entrar',
  'config.na.opcional': 'opcional',
  'config.na.idsAjuda': 'Separe os IDs com vírgula. Em branco, qualquer ID que tenha a senha fixa pode entrar.',
  'config.na.idInvalido': '“{id}” não é um ID válido (9 dígitos, sem começar com 0).',
  'config.na.idsDemais': 'No máximo {max} IDs autorizados.',
  'config.na.entendo': 'Entendo que quem tiver o ID e a senha fixa entra sem confirmação',
  'config.na.entendoErro': 'Marque para confirmar que entendeu o risco.',
  'config.na.salvar': 'Salvar alterações',
  'config.na.aplicando': 'Aguardando a permissão de administrador…',
  'config.na.trocadoOk': 'Acesso sem confirmação atualizado',
  'config.na.ligadoOk': 'Acesso sem confirmação ligado',
  'config.na.ligadoOkTexto': 'A senha fixa não fica guardada em lugar nenhum: anote num gerenciador de senhas.',
  'config.na.desligadoOk': 'Acesso sem confirmação desligado',
  'config.na.erro.elevacao.titulo': 'Permissão de administrador negada',
  'config.na.erro.elevacao': 'O sistema não deu permissão de administrador. Nada foi alterado.',
  'config.na.erro.generico.titulo': 'Não foi possível aplicar',
  'config.na.erro.generico': 'Algo deu errado e nada foi alterado. Tente de novo.',

  // Files: listing panes, file manager, transfers, file log, drops, indicator page
  'arquivos.local': 'Este computador',
  'arquivos.remoto': 'Computador remoto',
  'arquivos.enviar': 'Enviar',
  'arquivos.baixar': 'Baixar',
  'arquivos.eyebrow': 'Sessão com {parceiro}',
  'arquivos.titulo': 'Arquivos',
  'arquivos.fechar': 'Fechar o gerenciador de arquivos',
  'arquivos.minimizar': 'Minimizar o gerenciador de arquivos',
  'arquivos.minimizar.dica': 'Minimizar: as transferências continuam e você volta a usar o computador remoto',
  'arquivos.enviar.semSelecao': 'Selecione arquivos em Este computador.',
  'arquivos.baixar.semSelecao': 'Selecione arquivos no Computador remoto.',
  'arquivos.pastaNaoSuportada': 'Pastas inteiras não são transferidas. Abra a pasta e selecione os arquivos.',
  'arquivos.semDestino': 'Abra uma pasta de destino no outro painel.',
  'arquivos.enviar.dica': 'Enviar os selecionados para a pasta aberta no computador remoto',
  'arquivos.baixar.dica': 'Baixar os selecionados para a pasta aberta neste computador',
  'arquivos.para': 'Para: {pasta}',
  'arquivos.toast.falhou': 'Não foi possível iniciar a transferência',
  'arquivos.arrastandoN': '{n} arquivos',
  'transf.titulo': 'Transferências',
  'transf.ver': 'Ver transferências',
  'transf.ocultar': 'Ocultar transferências',
  'transf.divisor': 'Arraste para ajustar a altura da lista de transferências',
  'transf.cancelar': 'Cancelar',
  'transf.abrirPasta': 'Abrir pasta',
  'transf.estado.aguardando': 'Aguardando',
  'transf.estado.transferindo': 'Transferindo',
  'transf.estado.retomando': 'Retomando',
  'transf.estado.pausado': 'Pausado',
  'transf.estado.verificando': 'Verificando',
  'transf.estado.concluida': 'Concluída',
  'transf.estado.falhou': 'Falhou',
  'transf.estado.cancelada': 'Cancelada',
  'transf.motivo.not_allowed':
    'O computador remoto não aceita este arquivo nesta pasta: pastas do sistema, de programas, de configuração e pastas ocultas são protegidas, assim como atalhos (.desktop, .lnk, .url).',
  'transf.motivo.not_found': 'O arquivo não foi encontrado.',
  'transf.motivo.access_denied': 'Sem permissão para ler ou gravar o arquivo.',
  'transf.motivo.not_a_file': 'Não é um arquivo. Pastas não são transferidas.',
  'transf.motivo.too_large': 'Arquivo grande demais para o destino.',
  'transf.motivo.invalid_offer': 'O pedido de transferência chegou inválido.',
  'transf.motivo.duplicate_transfer_id': 'Transferência duplicada. Tente de novo.',
  'transf.motivo.bad_destination':
    'A pasta de destino não existe, não aceita arquivos ou já tem nomes demais iguais a este.',
  'transf.motivo.no_space': 'Não há espaço livre suficiente no destino.',
  'transf.motivo.too_many_transfers': 'Transferências demais ao mesmo tempo. Espere algumas terminarem.',
  'transf.motivo.io_error': 'Erro de leitura ou gravação no disco.',
  'transf.motivo.checksum_mismatch': 'O arquivo chegou diferente do original e foi descartado.',
  'transf.motivo.connection_lost': 'A conexão caiu. Envie de novo para continuar de onde parou.',
  'transf.motivo.unknown': 'A transferência falhou.',
  'registro.resultado.concluido': 'Concluído',
  'registro.resultado.falhou': 'Falhou',
  'registro.resultado.cancelado': 'Cancelado',
  'registro.resultado.recusado': 'Recusado',
  'transf.ativas1': '1 transferência em andamento',
  'transf.ativasN': '{n} transferências em andamento',
  'transf.lista': 'Transferências desta sessão',
  'arquivos.col.nome': 'Nome',
  'transf.col.progresso': 'Progresso',
  'transf.col.estado': 'Estado',
  'transf.col.acoes': 'Ações',
  'transf.vazio.titulo': 'Nenhuma transferência ainda',
  'transf.vazio.texto':
    'Use Enviar arquivo, o gerenciador de arquivos ou arraste arquivos da área de trabalho para a janela da sessão.',
  'transf.dir.envio': 'Envio',
  'transf.dir.recebimento': 'Download',
  'transf.destinoPadrao': 'Para Downloads › Ondix Viewer do parceiro',
  'transf.perigoso': 'Programa ou script: só abra se você esperava este arquivo.',
  'transf.progressoRotulo': 'Progresso de {nome}',
  'transf.progresso': '{feito} de {total}',
  'transf.velocidade': '{v}/s',
  'transf.restante': '{t} restantes',
  'transf.aguardando.texto': 'Na fila.',
  'transf.pausado.texto': 'Aguardando a conexão voltar.',
  'transf.verificando.texto': 'Conferindo a integridade do arquivo.',
  'transf.canceladaRemoto': 'Cancelada pelo parceiro.',
  'transf.canceladaLocal': 'Cancelada por você.',
  'transf.cancelarRotulo': 'Cancelar {nome}',
  'transf.abrirPastaRotulo': 'Abrir a pasta de {nome}',
  'transf.eyebrow': 'Sessão com {parceiro}',
  'transf.fechar': 'Fechar transferências',
  'arquivos.toast.ignorada1': '1 pasta ignorada: só arquivos são transferidos.',
  'arquivos.toast.ignoradasN': '{n} pastas ignoradas: só arquivos são transferidos.',
  'arquivos.toast.ignoradosOutros': '{n} itens não puderam ser lidos.',
  'arquivos.toast.enviando1': 'Enviando {nome}',
  'arquivos.toast.enviandoN': 'Enviando {n} arquivos',
  'arquivos.toast.baixando1': 'Baixando {nome}',
  'arquivos.toast.baixandoN': 'Baixando {n} arquivos',
  'arquivos.toast.destino': 'Para {pasta}.',
  'arquivos.toast.destinoPadrao': 'Para Downloads › Ondix Viewer, no computador remoto.',
  'registro.atualizar': 'Atualizar',
  'registro.erro.titulo': 'Não foi possível ler o registro',
  'registro.erro.texto': 'Tente de novo em instantes.',
  'arquivos.tentarNovamente': 'Tentar de novo',
  'registro.resumo': '{n} operações: {recebidos} recebidas, {enviados} enviadas',
  'registro.vazio.titulo': 'Nenhuma operação de arquivo',
  'registro.vazio.texto':
    'Quando alguém enviar ou baixar arquivos deste computador, cada operação aparece aqui.',
  'registro.tabela': 'Registro de operações de arquivo',
  'registro.col.arquivo': 'Arquivo',
  'registro.col.horario': 'Horário',
  'arquivos.col.tamanho': 'Tamanho',
  'registro.col.resultado': 'Resultado',
  'registro.recebido': 'Recebido',
  'registro.enviado': 'Enviado',
  'registro.eyebrow': 'Este computador',
  'registro.fechar': 'Fechar o registro de arquivos',
  'indicador.fim.ok': 'OK',
  'app.titulo.indicador': 'Sessão ativa · Ondix Viewer',
  'indicador.sessaoAtiva': 'Sessão ativa',
  'indicador.fim.selo': 'Sessão encerrada',
  'indicador.gravando': 'Gravando',
  'indicador.tempo': 'Tempo de sessão',
  'indicador.gravando.linha': 'Esta sessão está sendo gravada pelo técnico.',
  'indicador.prancheta': 'Área de transferência compartilhada',
  'indicador.prancheta.dica': 'Desligue para não copiar textos entre este computador e o parceiro',
  'indicador.pranchetaGrande': 'Texto copiado grande demais (mais de 60 KB): não foi compartilhado.',
  'indicador.encerrar': 'Encerrar sessão',
  'indicador.semSessao': 'Nenhuma sessão ativa',
  'indicador.titulo.semSessao': 'Ondix Viewer — Sessão ativa',
  'indicador.conectado': '{nome} está conectado',
  'indicador.id': 'ID {id}',
  'indicador.anuncio': '{nome} está conectado a este computador. Use Encerrar sessão para desconectar.',
  'indicador.titulo': 'Ondix Viewer — Sessão ativa com {nome}',
  'indicador.fim.tecnico': '{nome} desconectou às {hora}.',
  'indicador.fim.queda': 'A conexão com {nome} caiu às {hora}.',
  'indicador.fim.titulo': 'Ondix Viewer — Sessão encerrada',
  'indicador.fim.anuncio': 'Sessão encerrada. {frase}',
  'indicador.gravando.anuncio': 'O técnico começou a gravar esta sessão.',
  'indicador.encerrando': 'Encerrando…',
  'atividade.baixando': '{nome} está baixando {arquivo}',
  'atividade.enviando': '{nome} está enviando {arquivo}',
  'atividade.mais1': 'e mais 1 arquivo',
  'atividade.maisN': 'e mais {n} arquivos',
  'sessao.enviarArquivo': 'Enviar arquivo',
  'sessao.enviarArquivo.dica': 'Enviar arquivos para Downloads › Ondix Viewer do parceiro',
  'sessao.arquivos': 'Arquivos',
  'sessao.transferencias': 'Transferências',
  'soltar.titulo': 'Solte para enviar a {parceiro}',
  'soltar.pasta': 'Os arquivos vão para {pasta}, no computador remoto.',
  'soltar.padrao': 'Os arquivos vão para Downloads › Ondix Viewer, no computador remoto.',
  'soltar.local': 'Para enviar, solte sobre o painel Computador remoto.',
  'arquivos.voltar': 'Voltar',
  'arquivos.subir': 'Pasta acima',
  'arquivos.atualizar': 'Atualizar',
  'arquivos.caminho': 'Caminho: {painel}',
  'arquivos.raizes': 'Atalhos: {painel}',
  'arquivos.tabela': 'Arquivos: {painel}',
  'arquivos.col.modificado': 'Modificado',
  'arquivos.mais': 'Mostrar mais itens',
  'arquivos.raiz.home': 'Pasta pessoal',
  'arquivos.raiz.desktop': 'Área de Trabalho',
  'arquivos.raiz.documents': 'Documentos',
  'arquivos.raiz.downloads': 'Downloads',
  'arquivos.tipoPasta': 'Pasta',
  'arquivos.vazio.titulo': 'Pasta vazia',
  'arquivos.vazio.texto': 'Não há nada nesta pasta.',
  'arquivos.irParaPessoal': 'Ir para a pasta pessoal',
  'arquivos.erro.not_allowed.titulo': 'Esta pasta não pode ser aberta',
  'arquivos.erro.not_allowed':
    'O Ondix Viewer não abre pastas de rede nem pastas do sistema. Volte para uma pasta pessoal ou um disco local.',
  'arquivos.erro.not_found.titulo': 'Pasta não encontrada',
  'arquivos.erro.not_found': 'Ela pode ter sido movida, renomeada ou apagada.',
  'arquivos.erro.access_denied.titulo': 'Acesso negado',
  'arquivos.erro.access_denied': 'A conta de usuário em uso não tem permissão para abrir esta pasta.',
  'arquivos.erro.tempo_esgotado.titulo': 'Sem resposta',
  'arquivos.erro.tempo_esgotado': 'O computador remoto não respondeu a tempo.',
  'arquivos.erro.sem_sessao.titulo': 'Sessão encerrada',
  'arquivos.erro.sem_sessao': 'A sessão com o parceiro terminou.',
  'arquivos.erro.interno.titulo': 'Não foi possível abrir a pasta',
  'arquivos.erro.interno': 'Algo deu errado. Tente de novo.',
  'arquivos.item1': '1 item',
  'arquivos.itens': '{n} itens',
  'arquivos.selecionado1': '1 selecionado',
  'arquivos.selecionados': '{n} selecionados',
};

// The text of `chave` with each {name} replaced by `valores[name]`; an absent value leaves the
// placeholder as it stands.
export function t(chave, valores) {
  const texto = MessageCatalog[chave];
  if (texto === undefined) throw new Error(`texto ausente: ${chave}`);
  if (!valores) return texto;
  return texto.replace(/\{([A-Za-z0-9_]+)\}/g, (todo, nome) => {
    const v = valores[nome];
    return v === undefined || v === null ? todo : String(v);
  });
}

// Device IDs: the first nine digits in groups of three.
export function agruparId(valor) {
  const digitos = String(valor ?? '').replace(/\D/g, '').slice(0, 9);
  return (digitos.match(/\d{1,3}/g) ?? []).join(' ');
}

// The same grouping for IDs inside sentences: no-break spaces between the groups.
export function agruparIdProsa(valor) {
  return agruparId(valor).replace(/ /g, '\u00a0');
}

// Typed IDs: blanks, dots and hyphens dropped; exactly nine digits not starting with 0.
// Gives {ok: number} or {erro: "vazio" | "zero" | "tamanho"}.
export function analisarId(texto) {
  const limpo = String(texto ?? '').replace(/[\s.\-]/g, '');
  if (limpo === '') return { erro: 'vazio' };
  if (!/^\d{9}$/.test(limpo)) return { erro: limpo.startsWith('0') ? 'zero' : 'tamanho' };
  if (limpo.startsWith('0')) return { erro: 'zero' };
  return { ok: Number(limpo) };
}

// Durations never read shorter than they are: past a minute they round up to whole minutes.
export function formatarDuracao(segundos) {
  const s = Math.max(0, Math.round(Number(segundos) || 0));
  if (s < 60) return t('tempo.segundos', { n: s });
  const m = Math.ceil(s / 60);
  if (m < 60) return t('tempo.minutos', { n: m });
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r === 0 ? t('tempo.horasExatas', { h }) : t('tempo.horas', { h, m: r });
}

const dois = (n) => String(n).padStart(2, '0');

export function formatarRelogio(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${dois(m)}:${dois(s)}` : `${dois(m)}:${dois(s)}`;
}

const unidades = ['tamanho.b', 'tamanho.kb', 'tamanho.mb', 'tamanho.gb', 'tamanho.tb'];
const numeroInteiro = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 0 });
const numeroDecimal = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 1 });

export function formatarBytes(bytes) {
  let n = Math.max(0, Number(bytes) || 0);
  let u = 0;
  while (n >= 1024 && u < unidades.length - 1) {
    n /= 1024;
    u++;
  }
  const fmt = u === 0 || n >= 100 ? numeroInteiro : numeroDecimal;
  return t(unidades[u], { n: fmt.format(n) });
}

const dataHoraCurta = new Intl.DateTimeFormat(LOCALE, {
  day: '2-digit', month: '2-digit', year: '2-digit', hour: '2-digit', minute: '2-digit',
});
const dataHoraLonga = new Intl.DateTimeFormat(LOCALE, {
  day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit',
});

export function formatarDataHoraCurta(segundos) {
  return dataHoraCurta.format(new Date(segundos * 1000));
}

export function formatarDataHoraLonga(segundos) {
  return dataHoraLonga.format(new Date(segundos * 1000)).replace(', ', ' ');
}

export function formatarVistoPorUltimo(segundos, agora = Date.now()) {
  if (segundos === null || segundos === undefined) return t('conta.disp.nuncaVisto');
  const idade = agora / 1000 - segundos;
  if (idade < 90) return t('conta.disp.vistoAgora');
  if (idade < 172800) return t('conta.disp.vistoHa', { tempo: formatarDuracao(idade) });
  return t('conta.disp.vistoEm', { data: formatarDataHoraLonga(segundos) });
}

// Names that come from a peer or the service are shown without control and format characters
// (bidi overrides and isolates, zero-width and other invisible characters), so that a name cannot
// reorder or hide the text beside it. Runs of blanks collapse to one.
export function nomeSeguro(nome) {
  if (typeof nome !== 'string') return '';
  return nome
    .replace(/[\p{Cc}\p{Cf}\p{Co}\p{Cn}\u2028\u2029\u115f\u1160\u3164\uffa0]/gu, '')
    .replace(/\s+/gu, ' ')
    .trim();
}

// A partner as texts call it: its own name, else "Computador 482 915 307".
export function nomeDoParceiro(parceiro) {
  const nome = nomeSeguro(parceiro?.nome);
  return nome || t('sessao.parceiro', { id: agruparIdProsa(parceiro?.id) });
}
